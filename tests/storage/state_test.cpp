// What the agent finds in its temp folder at start-up: job records, the state folder that holds
// them, the remembered transfers, and the partial files of interrupted transfers. Whoever may
// write to the temp folder must not be able to make the agent print or remove other files.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "print/dispatcher.h"
#include "storage/job_record.h"
#include "storage/recent_transfers.h"
#include "storage/renewed_pair.h"
#include "storage/state_dir.h"
#include "support/log_capture.h"
#include "support/test_util.h"

namespace {

using testing_util::Exists;
using testing_util::ListDir;
using testing_util::ReadFile;
using testing_util::TempDir;
using testing_util::WriteFile;

// The user id of "nobody", for files owned by another user; nothing when the tests cannot
// give a file away (only root can).
std::optional<uid_t> Nobody() {
  if (::geteuid() != 0) return std::nullopt;
  const passwd* pw = ::getpwnam("nobody");
  if (pw == nullptr) return std::nullopt;
  return pw->pw_uid;
}
constexpr const char* kNotRoot = "giving a file to another user needs root and a user \"nobody\"";

void GiveAway(const std::string& path, uid_t uid) {
  ASSERT_EQ(::lchown(path.c_str(), uid, static_cast<gid_t>(-1)), 0) << path;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.Storage.TempDir = spool_;
    cfg_.Storage.ResumePrintJobs = true;
    cfg_.Cleanup.AfterPrint = true;
    ASSERT_EQ(::mkdir(spool_.c_str(), 0750), 0);
  }

  // A record as the agent writes it, for `file`.
  std::string Record(const std::string& file) {
    print::Job job;
    job.SystemName = "office";
    job.FilePath = file;
    auto path = storage::WriteJobRecord(spool_, job);
    EXPECT_TRUE(path) << path.error().message();
    return path ? *path : "";
  }

  // The messages logged since the last call.
  std::vector<std::string> Lines() {
    std::vector<std::string> all = log_.Messages();
    std::vector<std::string> out(all.begin() + static_cast<ptrdiff_t>(seen_), all.end());
    seen_ = all.size();
    return out;
  }

  TempDir dir_;
  const std::string spool_ = dir_ / "spool";
  const std::string jobs_ = spool_ + "/.print-agent/jobs";
  config::Config cfg_;
  testing_util::LogCapture log_;
  size_t seen_ = 0;
};

// Queues the jobs on record with a dispatcher that only notes them, and returns the files that
// reached a worker; the records of printed jobs are removed as after a real print.
std::vector<std::string> Recover(const config::Config& cfg, std::vector<std::string>* queued) {
  std::mutex mu;
  std::vector<std::string> printed;
  {
    print::Dispatcher dispatcher([&](const print::Job& job) {
      std::lock_guard lock(mu);
      printed.push_back(job.FilePath);
      return base::Ok();
    });
    *queued = storage::RecoverPrintJobs(cfg, dispatcher);
    // A dispatcher that ends drops the jobs still waiting: wait for the workers first.
    for (int i = 0; i < 400; ++i) {
      {
        std::lock_guard lock(mu);
        if (printed.size() >= queued->size()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return printed;
}

// A record names the file to print and, with cleanup.after_print, to remove. Only a regular
// file of the agent's user directly inside the temp folder qualifies; a record naming anything
// else is removed with one line, and what it names is left alone.
TEST_F(StateTest, RecordsNameOnlyRegularFilesDirectlyInTheTempFolder) {
  const std::string outside = dir_ / "secret.pdf";
  WriteFile(outside, "secret");
  WriteFile(spool_ + "/u1_ok.pdf", "ok");
  ASSERT_EQ(::symlink(outside.c_str(), (spool_ + "/u2_link.pdf").c_str()), 0);
  ASSERT_EQ(::mkdir((spool_ + "/u3_dir.pdf").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo((spool_ + "/u4_fifo.pdf").c_str(), 0600), 0);
  const std::string inside = "is not directly inside " + spool_;
  struct Case {
    std::string file;
    std::string problem;  // empty: recovered
  };
  const std::vector<Case> cases = {
      {outside, inside},
      {spool_ + "/../secret.pdf", inside},
      {spool_ + "/u3_dir.pdf/../../secret.pdf", inside},
      {spool_ + "/..", inside},
      {"secret.pdf", inside},
      {spool_ + "/u2_link.pdf", "is a symbolic link"},
      {spool_ + "/u3_dir.pdf", "is not a regular file"},
      {spool_ + "/u4_fifo.pdf", "is not a regular file"},
      {spool_ + "/u6_gone.pdf", "is gone"},
      {spool_ + "/u1_ok.pdf", ""},
  };
  std::vector<std::string> records;
  for (const Case& c : cases) records.push_back(Record(c.file));

  std::vector<std::string> queued;
  EXPECT_EQ(Recover(cfg_, &queued), std::vector<std::string>{spool_ + "/u1_ok.pdf"});
  EXPECT_EQ(queued, std::vector<std::string>{spool_ + "/u1_ok.pdf"});
  EXPECT_EQ(Lines().size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.file);
    if (c.problem.empty()) {
      EXPECT_EQ(log_.Count("client: print job recovered for printer=\"office\" file=\"" + c.file +
                           "\" copies=1"),
                1u);
    } else {
      EXPECT_EQ(log_.Count("client: print job record " + records[i] + " removed: its file \"" +
                           c.file + "\" " + c.problem),
                1u);
    }
  }
  EXPECT_EQ(ReadFile(outside), "secret");
  EXPECT_EQ(ListDir(spool_), (std::vector<std::string>{".print-agent", "u1_ok.pdf", "u2_link.pdf",
                                                       "u3_dir.pdf", "u4_fifo.pdf"}));
  EXPECT_EQ(ListDir(jobs_), std::vector<std::string>{});
}

// The state folder and its "jobs" folder are made private; records that others could have
// written are not used, and neither is a state folder that others may write.
// A job for a printer found in CUPS prints on its queue's exact name after a restart too; the
// records of other jobs do not change.
TEST_F(StateTest, AnExactQueueIsKeptOnRecord) {
  std::vector<print::Job> jobs(2);
  jobs[0].SystemName = "Lab";
  jobs[0].ExactQueue = true;
  jobs[1].SystemName = "office";
  for (size_t i = 0; i < jobs.size(); ++i) {
    jobs[i].FilePath = spool_ + "/u" + std::to_string(i) + "_a.pdf";
    WriteFile(jobs[i].FilePath, "%PDF");
    auto record = storage::WriteJobRecord(spool_, jobs[i]);
    ASSERT_TRUE(record) << record.error().message();
    EXPECT_EQ(ReadFile(*record).find("exact_queue") != std::string::npos, i == 0);
  }
  std::mutex mu;
  std::vector<print::Job> printed;
  {
    print::Dispatcher dispatcher([&](const print::Job& job) {
      std::lock_guard lock(mu);
      printed.push_back(job);
      return base::Ok();
    });
    ASSERT_EQ(storage::RecoverPrintJobs(cfg_, dispatcher).size(), 2u);
    for (int i = 0; i < 400; ++i) {
      {
        std::lock_guard lock(mu);
        if (printed.size() >= 2) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ASSERT_EQ(printed.size(), 2u);
  for (const print::Job& job : printed) {
    EXPECT_EQ(job.ExactQueue, job.SystemName == "Lab") << job.SystemName;
  }
}

TEST_F(StateTest, StateThatOthersMayWriteIsNotUsed) {
  cfg_.Storage.RememberTransfers = 5;
  WriteFile(spool_ + "/u1_ok.pdf", "ok");
  const std::string record = Record(spool_ + "/u1_ok.pdf");
  ASSERT_TRUE(storage::RecentTransfers(spool_, 5).remember("t1"));
  const std::string state = spool_ + "/.print-agent";
  const std::string recent = state + "/recent-transfers";
  EXPECT_EQ(ModeOf(state), 0700u);
  EXPECT_EQ(ModeOf(jobs_), 0700u);
  EXPECT_EQ(ModeOf(record), 0600u);
  EXPECT_EQ(ModeOf(recent), 0600u);

  // A private state folder changes nothing.
  config::Config run = storage::CheckStateDir(cfg_);
  EXPECT_TRUE(run.Storage.ResumePrintJobs);
  EXPECT_EQ(run.Storage.RememberTransfers, 5);
  EXPECT_EQ(Lines(), std::vector<std::string>{});

  const std::string others = " not used: group or others may write it";
  struct Case {
    std::string path;
    mode_t mode;
    std::vector<std::string> lines;
    bool resume, remember;
    std::vector<std::string> printed;
  };
  const std::vector<Case> cases = {
      {state,
       0777,
       {"client: state folder " + state + others +
        "; storage.resume_print_jobs and storage.remember_transfers are off for this run"},
       false,
       false,
       {}},
      {jobs_,
       0770,
       {"client: state folder " + jobs_ + others +
        "; storage.resume_print_jobs is off for this run"},
       false,
       true,
       {}},
      {record, 0666, {"client: print job record " + record + others}, true, true, {}},
      {recent,
       0622,
       {"client: remembered transfers " + recent + others +
            "; storage.remember_transfers is off for this run",
        "client: print job recovered for printer=\"office\" file=\"" + spool_ +
            "/u1_ok.pdf\" copies=1"},
       true,
       false,
       {spool_ + "/u1_ok.pdf"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const mode_t old = ModeOf(c.path);
    ASSERT_EQ(::chmod(c.path.c_str(), c.mode), 0);
    run = storage::CheckStateDir(cfg_);
    std::vector<std::string> queued, printed;
    if (run.Storage.ResumePrintJobs) printed = Recover(run, &queued);
    const bool remembers =
        run.Storage.RememberTransfers > 0 && storage::RecentTransfers(spool_, 5).contains("t1");
    ASSERT_EQ(::chmod(c.path.c_str(), old), 0);

    EXPECT_EQ(Lines(), c.lines);
    EXPECT_EQ(run.Storage.ResumePrintJobs, c.resume);
    EXPECT_EQ(remembers, c.remember);
    EXPECT_EQ(printed, c.printed);
    EXPECT_EQ(Exists(record), printed.empty());  // not used, and not removed either
  }

  // A state folder that is a link is not used, nor written through.
  ASSERT_EQ(::rename(state.c_str(), (dir_ / "elsewhere").c_str()), 0);
  ASSERT_EQ(::symlink((dir_ / "elsewhere").c_str(), state.c_str()), 0);
  run = storage::CheckStateDir(cfg_);
  EXPECT_FALSE(run.Storage.ResumePrintJobs);
  EXPECT_EQ(run.Storage.RememberTransfers, 0);
  const std::string link = "state folder " + state + ": a symbolic link, not a folder";
  EXPECT_EQ(Lines(), std::vector<std::string>{
                         "client: state folder " + state +
                         " not used: a symbolic link, not a folder; storage.resume_print_jobs and "
                         "storage.remember_transfers are off for this run"});
  print::Job job;
  job.FilePath = spool_ + "/u1_ok.pdf";
  auto written = storage::WriteJobRecord(spool_, job);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), link);
  base::Status remembered = storage::RecentTransfers(spool_, 5).remember("t2");
  ASSERT_FALSE(remembered);
  EXPECT_EQ(remembered.error().message(), link);
  EXPECT_EQ(ListDir(dir_ / "elsewhere"), (std::vector<std::string>{"jobs", "recent-transfers"}));
  EXPECT_EQ(ListDir(dir_ / "elsewhere/jobs"), std::vector<std::string>{});
}

// The same for what another user owns (the agent's user may still write it: root here).
TEST_F(StateTest, StateOwnedByAnotherUserIsNotUsed) {
  const std::optional<uid_t> nobody = Nobody();
  if (!nobody) GTEST_SKIP() << kNotRoot;
  cfg_.Storage.RememberTransfers = 5;
  WriteFile(spool_ + "/u1_theirs.pdf", "theirs");
  GiveAway(spool_ + "/u1_theirs.pdf", *nobody);
  const std::string theirs = Record(spool_ + "/u1_theirs.pdf");
  WriteFile(spool_ + "/u2_ok.pdf", "ok");
  const std::string foreign = Record(spool_ + "/u2_ok.pdf");
  GiveAway(foreign, *nobody);
  ASSERT_TRUE(storage::RecentTransfers(spool_, 5).remember("t1"));
  const std::string state = spool_ + "/.print-agent";
  const std::string recent = state + "/recent-transfers";

  std::vector<std::string> queued;
  EXPECT_EQ(Recover(cfg_, &queued), std::vector<std::string>{});
  EXPECT_EQ(Lines(),
            (std::vector<std::string>{
                "client: print job record " + theirs + " removed: its file \"" + spool_ +
                    "/u1_theirs.pdf\" is owned by another user",
                "client: print job record " + foreign + " not used: owned by another user"}));
  EXPECT_TRUE(Exists(spool_ + "/u1_theirs.pdf"));
  EXPECT_TRUE(Exists(foreign));

  const std::string owned = " not used: owned by another user; ";
  struct Case {
    std::string path;
    std::string line;
    bool resume, remember;
  };
  const std::vector<Case> cases = {
      {state,
       "client: state folder " + state + owned +
           "storage.resume_print_jobs and storage.remember_transfers are off for this run",
       false, false},
      {jobs_,
       "client: state folder " + jobs_ + owned + "storage.resume_print_jobs is off for this run",
       false, true},
      {recent,
       "client: remembered transfers " + recent + owned +
           "storage.remember_transfers is off for this run",
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    GiveAway(c.path, *nobody);
    const config::Config run = storage::CheckStateDir(cfg_);
    const bool remembers =
        run.Storage.RememberTransfers > 0 && storage::RecentTransfers(spool_, 5).contains("t1");
    GiveAway(c.path, ::geteuid());
    EXPECT_EQ(Lines(), std::vector<std::string>{c.line});
    EXPECT_EQ(run.Storage.ResumePrintJobs, c.resume);
    EXPECT_EQ(remembers, c.remember);
  }
}

// At start-up, the temporary files that a kill left in the state folder while the remembered
// transfers or a record were written are removed, one line each. The files they were written
// for, names that only look alike, and anything in a folder that others may write stay.
TEST_F(StateTest, TemporaryFilesThatAKillLeftInTheStateFolderAreRemoved) {
  WriteFile(spool_ + "/u1_ok.pdf", "ok");
  const std::string record = Record(spool_ + "/u1_ok.pdf");
  ASSERT_TRUE(storage::RecentTransfers(spool_, 5).remember("t1"));
  const std::string state = spool_ + "/.print-agent";
  const std::string record_name = record.substr(jobs_.size() + 1);
  const std::vector<std::string> leftovers = {state + "/.recent-transfers.tmp-123",
                                              jobs_ + "/." + record_name + ".tmp-4294967295"};
  const std::vector<std::string> alike = {".recent-transfers.tmp-", ".recent-transfers.tmp-1a",
                                          "recent-transfers.tmp-1", ".tmp-1"};
  for (const std::string& path : leftovers) WriteFile(path, "half", 0600);
  for (const std::string& name : alike) WriteFile(state + "/" + name, "keep", 0600);
  ASSERT_EQ(::mkdir((state + "/.old.tmp-9").c_str(), 0700), 0);

  storage::RemoveLeftoverTempFiles(spool_);
  EXPECT_EQ(Lines(),
            (std::vector<std::string>{"client: removed leftover temporary file " + leftovers[0],
                                      "client: removed leftover temporary file " + leftovers[1]}));
  std::vector<std::string> left = alike;
  for (const char* name : {".old.tmp-9", "jobs", "recent-transfers"}) left.push_back(name);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(ListDir(state), left);
  EXPECT_EQ(ListDir(jobs_), std::vector<std::string>{record_name});

  WriteFile(leftovers[0], "half", 0600);
  ASSERT_EQ(::chmod(state.c_str(), 0770), 0);
  storage::RemoveLeftoverTempFiles(spool_);
  EXPECT_EQ(Lines(), std::vector<std::string>{});
  EXPECT_TRUE(Exists(leftovers[0]));
  storage::RemoveLeftoverTempFiles(dir_ / "missing");  // no state folder: nothing to do
  EXPECT_EQ(Lines(), std::vector<std::string>{});
}

// At start-up, the "xfer-<digits>" files that interrupted transfers left are removed, except
// the file of a recovered job; nothing else in the temp folder is touched.
TEST_F(StateTest, PartialFilesOfEarlierRunsAreRemoved) {
  const std::vector<std::string> partial = {"xfer-0", "xfer-123", "xfer-4294967295"};
  const std::vector<std::string> kept = {"xfer-",     "xfer-12a",      "Xfer-1", "xfer-1.pdf",
                                         "my-xfer-1", "u1_report.pdf", ".xfer-1"};
  for (const auto& n : partial) WriteFile(spool_ + "/" + n, "partial");
  for (const auto& n : kept) WriteFile(spool_ + "/" + n, "keep");
  WriteFile(spool_ + "/xfer-77", "a job whose rename failed");
  WriteFile(spool_ + "/xfer-78", "acknowledged, but it could not be saved");
  storage::KeepReceivedFile(spool_ + "/xfer-78");
  ASSERT_EQ(::mkdir((spool_ + "/xfer-5").c_str(), 0700), 0);
  WriteFile(dir_ / "target", "target");
  ASSERT_EQ(::symlink((dir_ / "target").c_str(), (spool_ + "/xfer-6").c_str()), 0);
  const std::optional<uid_t> nobody = Nobody();
  if (nobody) {
    WriteFile(spool_ + "/xfer-8", "theirs");
    GiveAway(spool_ + "/xfer-8", *nobody);
  }

  // Files are saved into the temp folder itself: one saved as "xfer-123" looks like a partial
  // file, so nothing is removed.
  const std::string saved = dir_ / "received";
  storage::RemovePartialFiles(spool_, spool_ + "/", {spool_ + "/xfer-77"});
  EXPECT_EQ(Lines(), std::vector<std::string>{});
  ASSERT_EQ(ReadFile(spool_ + "/xfer-123"), "partial");

  storage::RemovePartialFiles(spool_, saved, {spool_ + "/xfer-77"});
  EXPECT_EQ(Lines(), std::vector<std::string>{"client: removed 3 partial files of interrupted "
                                              "transfers from " +
                                              spool_});
  std::vector<std::string> left = kept;
  for (const char* n : {"xfer-77", "xfer-78", "xfer-5", "xfer-6"}) left.push_back(n);
  if (nobody) left.push_back("xfer-8");
  std::sort(left.begin(), left.end());
  EXPECT_EQ(ListDir(spool_), left);
  EXPECT_EQ(ReadFile(dir_ / "target"), "target");

  // Nothing to remove, nothing said; a missing folder is no error.
  storage::RemovePartialFiles(spool_, saved, {spool_ + "/xfer-77"});
  storage::RemovePartialFiles(dir_ / "missing", saved, {});
  EXPECT_EQ(Lines(), std::vector<std::string>{});
  WriteFile(spool_ + "/xfer-9", "partial");
  storage::RemovePartialFiles(spool_, saved, {spool_ + "/xfer-77"});
  EXPECT_EQ(Lines(), std::vector<std::string>{
                         "client: removed 1 partial file of interrupted transfers from " + spool_});
}

TEST_F(StateTest, RenewedPairsKeepTheOneInUseAndTheOneBefore) {
  for (const char* serial : {"0A", "0B", "0C"}) {
    ASSERT_TRUE(storage::KeepRenewedPair(
        spool_, {serial, std::string("cert ") + serial, std::string("key ") + serial}));
  }
  auto record = storage::ReadRenewedRecord(spool_);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->current, "0C");
  EXPECT_EQ(record->previous, "0B");
  const std::string state = spool_ + "/.print-agent";
  EXPECT_EQ(ListDir(state), (std::vector<std::string>{"renewed", "renewed-0B.key", "renewed-0B.pem",
                                                      "renewed-0C.key", "renewed-0C.pem"}));
  EXPECT_EQ(ModeOf(state + "/renewed-0C.key"), 0600u);
  auto current = storage::CurrentRenewedPair(spool_);
  ASSERT_TRUE(current);
  EXPECT_EQ(current->key_pem, "key 0C");

  // Renewed on a connection that used the previous pair (the newest one was refused): the pair
  // that worked is the one kept beside the new one.
  ASSERT_TRUE(storage::KeepRenewedPair(spool_, {"0D", "cert", "key"}, "0B"));
  EXPECT_EQ(storage::ReadRenewedRecord(spool_)->previous, "0B");
  EXPECT_EQ(ListDir(state), (std::vector<std::string>{"renewed", "renewed-0B.key", "renewed-0B.pem",
                                                      "renewed-0D.key", "renewed-0D.pem"}));
  // An older agent set its current pair aside for good; this one uses it again.
  WriteFile(state + "/renewed", "previous 0B\nset_aside 0D\n", 0600);
  EXPECT_EQ(storage::ReadRenewedRecord(spool_)->current, "0D");
  EXPECT_EQ(storage::CurrentRenewedPair(spool_)->key_pem, "key");

  // A serial that could name a file elsewhere is refused; a record others may write is not read.
  EXPECT_FALSE(storage::KeepRenewedPair(spool_, {"../x", "cert", "key"}));
  ASSERT_EQ(::chmod((state + "/renewed").c_str(), 0622), 0);
  EXPECT_FALSE(storage::CurrentRenewedPair(spool_));
}

}  // namespace
