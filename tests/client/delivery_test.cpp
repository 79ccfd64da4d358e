/*
 * Exercises the delivery of a received file, as a print job or as a saved file, on real folders
 * and checks paths, contents, modes, errors and log lines. The fixture supplies the configuration
 * and temp files; its Print helper sends one through dispatchPrint to a real Dispatcher whose
 * print function only records the job, and its Save helper runs saveFile and then FinishSave. The
 * copyFile tests call that function directly. Some tests swap process-wide settings, such as the
 * sync function, and have to put them back for the tests that follow.
 */
#include "client/delivery.h"

#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/mount.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>

#include "base/files.h"
#include "base/text.h"
#include "support/cups_server.h"
#include "support/log_capture.h"
#include "support/test_util.h"

namespace {

using testing_util::Exists;
using testing_util::ListDir;
using testing_util::LogCapture;
using testing_util::ReadFile;
using testing_util::TempDir;

// The jobs that reach the print workers.
class JobLog {
 public:
  // The returned function keeps a pointer to this object and runs on a worker thread. The JobLog
  // must therefore outlive the Dispatcher, which is why it is declared first wherever the two are
  // used.
  print::PrintFunc Func() {
    return [this](const print::Job& job) {
      std::lock_guard lock(mu_);
      jobs_.push_back(job);
      cv_.notify_all();
      return base::Ok();
    };
  }
  // Waits (a bounded while) for `n` jobs and returns those there are.
  std::vector<print::Job> Wait(size_t n) {
    // Running out of time is not reported: the caller gets fewer than `n` jobs and has to check
    // the size. Wait(0) returns at once with whatever has arrived.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return jobs_.size() >= n; });
    return jobs_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<print::Job> jobs_;
};

config::PrinterConfig Printer(std::string id, std::string system_name, bool is_default = false,
                              int64_t copies = 1, bool landscape = false) {
  config::PrinterConfig p;
  p.ID = std::move(id);
  p.Name = p.ID;
  p.SystemName = std::move(system_name);
  p.IsDefault = is_default;
  p.Copies = copies;
  p.Landscape = landscape;
  return p;
}

// IsPrint is set even for the metadata that the save tests use. It routes nothing here, since each
// test calls the print or the save function itself.
protocol::TransferMetaPayload Meta(std::string filename, std::string printer_id = "front",
                                   int64_t copies = 1, std::string uuid = "u1") {
  protocol::TransferMetaPayload m;
  m.TransferUUID = std::move(uuid);
  m.Filename = std::move(filename);
  m.IsPrint = true;
  m.PrinterID = std::move(printer_id);
  m.Copies = copies;
  return m;
}

class Delivery : public ::testing::Test {
 protected:
  Delivery() {
    cfg.Storage.TempDir = root / "tmp";
    // Only the temp folder is created here. The transfer folder is left for saveFile to make, so a
    // root that lists just "tmp" shows that a print did not touch it.
    cfg.Storage.TransferDir = root / "transfer";
    ::mkdir(cfg.Storage.TempDir.c_str(), 0750);
    cfg.Printers = {Printer("front", "Front_Desk", false, 1, true),
                    Printer("back", "Back_Office", true, 2)};
  }

  // A verified transfer's file, as the receiver leaves it: "xfer-" and digits, mode 0600.
  std::string TempFile(std::string_view content = "%PDF-1.4 payload") {
    // The counter gives each file of a test its own name, so several can wait side by side.
    std::string path = cfg.Storage.TempDir + "/xfer-" + std::to_string(++temp_count);
    testing_util::WriteFile(path, content, 0600);
    return path;
  }

  // Runs dispatchPrint and returns the job the worker got.
  std::optional<print::Job> Print(const protocol::TransferMetaPayload& meta,
                                  const std::string& temp) {
    // Locals are destroyed in reverse order, so the dispatcher goes before the log that its print
    // function writes to. The job is returned as a copy and stays valid afterwards.
    JobLog jobs;
    print::Dispatcher d(jobs.Func());
    client::dispatchPrint(cfg, d, token, meta, temp);
    std::vector<print::Job> got = jobs.Wait(1);
    if (got.empty()) return std::nullopt;
    return got[0];
  }

  // Saves as a transfer does: saveFile, then FinishSave when it succeeded. The saved file's
  // path, or the error.
  base::Result<std::string> Save(const protocol::TransferMetaPayload& meta,
                                 const std::string& temp) {
    // A failed save returns before FinishSave, so the clean-up setting never acts on a file that
    // was not saved.
    client::SaveResult saved = client::saveFile(cfg, meta, temp);
    if (saved.error) return *saved.error;
    client::FinishSave(cfg, meta, saved.target);
    return saved.target;
  }

  TempDir root;
  config::Config cfg;
  base::CancelToken token;
  LogCapture log;
  int temp_count = 0;
};

// Adds the quotes without escaping anything, so it only fits names free of special characters. The
// table with NUL bytes compares against base::text::Quote instead.
std::string Q(const std::string& s) {
  return "\"" + s + "\"";
}

TEST_F(Delivery, ChoiceOfPrinter) {
  struct Case {
    std::string name;
    std::vector<config::PrinterConfig> printers;
    std::string printer_id;
    std::string want_system;
    // The fallback is the printer marked as default, wherever it stands in the list, and the first
    // one when none is marked. "FRONT" therefore goes to "back" in a list where "back" is marked,
    // and "side" goes to "front" where nothing is.
    std::string want_default;  // the id the fallback line names, empty when none is logged
  } cases[] = {
      {"exact id",
       {Printer("front", "Front_Desk"), Printer("back", "Back_Office", true)},
       "front",
       "Front_Desk",
       ""},
      {"ids are case-sensitive",
       {Printer("front", "Front_Desk"), Printer("back", "Back_Office", true)},
       "FRONT",
       "Back_Office",
       "back"},
      {"no trimming",
       {Printer("front", "Front_Desk"), Printer("back", "Back_Office", true)},
       " front",
       "Back_Office",
       "back"},
      {"empty id, no is_default: first",
       {Printer("front", "Front_Desk"), Printer("back", "Back_Office")},
       "",
       "Front_Desk",
       "front"},
      {"unknown id, no is_default: first",
       {Printer("front", "Front_Desk"), Printer("back", "Back_Office")},
       "side",
       "Front_Desk",
       "front"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A capture of its own for each case, so that the counts below do not include lines of earlier
    // cases.
    LogCapture lines;
    cfg.Printers = c.printers;
    std::optional<print::Job> job = Print(Meta("report.pdf", c.printer_id), TempFile());
    ASSERT_TRUE(job);
    EXPECT_EQ(job->SystemName, c.want_system);
    std::string fallback = "client: printer_id=" + Q(c.printer_id) +
                           " not found in config — using default " + Q(c.want_default);
    EXPECT_EQ(lines.Count(fallback), c.want_default.empty() ? 0u : 1u);
    // The enqueued line is logged in each case; the fallback adds a second one.
    EXPECT_EQ(lines.Messages().size(), c.want_default.empty() ? 1u : 2u);
  }
}

TEST_F(Delivery, NoPrinterConfiguredDropsTheJob) {
  cfg.Printers.clear();
  // Dropping the job still settles the file: it is removed when clean-up after printing is on and
  // kept when it is off.
  for (bool after_print : {false, true}) {
    SCOPED_TRACE(after_print);
    LogCapture lines;
    cfg.Cleanup.AfterPrint = after_print;
    std::string temp = TempFile();
    JobLog jobs;
    {
      // The inner block ends the dispatcher before the log is read, so a job queued by mistake
      // would have had its chance to show up. Wait(0) then needs no delay.
      print::Dispatcher d(jobs.Func());
      client::dispatchPrint(cfg, d, token, Meta("report.pdf", "front"), temp);
    }
    EXPECT_TRUE(jobs.Wait(0).empty());
    EXPECT_EQ(
        lines.Messages(),
        std::vector<std::string>{
            "client: no printer found for printer_id=\"front\" and no default — dropping job"});
    EXPECT_EQ(Exists(temp), !after_print);
  }
}

TEST_F(Delivery, JobFieldsAndCopies) {
  struct Case {
    // A positive count in the metadata wins, even when it is lower than the printer's: 1 against 4
    // gives 1. Zero and negative counts take the printer's value, so -1 against 2 gives 2.
    int64_t meta_copies, printer_copies, want;
  } cases[] = {{0, 2, 2}, {-1, 2, 2}, {3, 1, 3}, {1, 4, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.meta_copies);
    LogCapture lines;
    // Landscape and Cleanup can only come from the configuration here, as Meta sets neither.
    cfg.Printers = {Printer("front", "Front_Desk", false, c.printer_copies, true)};
    cfg.Cleanup.AfterPrint = true;
    std::optional<print::Job> job = Print(Meta("report.pdf", "front", c.meta_copies), TempFile());
    ASSERT_TRUE(job);
    EXPECT_EQ(job->Copies, c.want);
    EXPECT_TRUE(job->Landscape);
    EXPECT_TRUE(job->Cleanup);
    EXPECT_EQ(lines.Messages(), std::vector<std::string>{
                                    "client: print job enqueued for printer=\"Front_Desk\" file=" +
                                    Q(job->FilePath) + " copies=" + std::to_string(c.want)});
  }
}

TEST_F(Delivery, NamesOnDiskForPrinting) {
  using namespace std::string_literals;
  // The name is the last part of the filename behind the uuid and "_", and of that again only the
  // last part: "u/1" with "a/report.pdf" gives "u/1_report.pdf" and then "1_report.pdf". A bare
  // ".." is usable because the prefix turns it into "u1_..", while "a/.." is refused. The s suffix
  // keeps the bytes after an embedded NUL, which a plain literal would lose on conversion to
  // std::string.
  struct Case {
    std::string uuid, filename;
    std::optional<std::string> want;  // the name in the temp folder; nullopt: not usable
  } cases[] = {
      {"u1", "report.pdf", "u1_report.pdf"},
      {"u1", "a/b/report.pdf", "u1_report.pdf"},
      {"u1", "../../report.pdf", "u1_report.pdf"},
      {"u1", "-x.pdf", "u1_-x.pdf"},
      {"u1", "a/-x.pdf", "u1_-x.pdf"},
      {"u/1", "report.pdf", "1_report.pdf"},
      {"u/1", "a/report.pdf", "1_report.pdf"},
      {"u1/", "a/report.pdf", "_report.pdf"},
      {"", "report.pdf", "_report.pdf"},
      {"u1", "", "u1_"},
      {"u1", ".", "u1_."},
      {"u1", "..", "u1_.."},
      {"u1", "a/..", std::nullopt},
      {"u1", "a/.", std::nullopt},
      {"u1", "a/", std::nullopt},
      {"u1", "x.sh\0.pdf"s, std::nullopt},  // must not turn into "u1_x.sh"
      {"u1", "a\0b/report.pdf"s, std::nullopt},
      {"u1\0"s, "report.pdf", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.filename));
    LogCapture lines;
    std::string temp = TempFile();
    std::optional<print::Job> job = Print(Meta(c.filename, "front", 1, c.uuid), temp);
    // A job is expected even for a refused name: the file is then printed under the temp name it
    // was received with.
    ASSERT_TRUE(job);
    std::vector<std::string> messages = lines.Messages();
    if (c.want) {
      std::string dest = cfg.Storage.TempDir + "/" + *c.want;
      EXPECT_EQ(job->FilePath, dest);
      EXPECT_EQ(ReadFile(dest), "%PDF-1.4 payload");
      EXPECT_FALSE(Exists(temp));
      ASSERT_EQ(messages.size(), 1u);
      ::unlink(dest.c_str());
    } else {
      EXPECT_EQ(job->FilePath, temp);
      EXPECT_TRUE(Exists(temp));
      ASSERT_EQ(messages.size(), 2u);
      // rfind with position 0 can only match at the start, so this tests for a prefix.
      EXPECT_EQ(messages[0].rfind("client: rename temp file: ", 0), 0u) << messages[0];
      EXPECT_NE(messages[0].find("cannot be used"), std::string::npos) << messages[0];
    }
    EXPECT_EQ(messages.back(), "client: print job enqueued for printer=\"Front_Desk\" file=" +
                                   Q(job->FilePath) + " copies=1");
    // Nothing was written anywhere but the temp folder.
    EXPECT_EQ(ListDir(root.path()), std::vector<std::string>{"tmp"});
  }
}

// Both filenames reduce to "report.pdf", so only the uuid in front keeps the files apart, as
// "u1_report.pdf" and "u2_report.pdf". Both jobs go to the same printer, and the checks expect
// them in the order they were handed over.
TEST_F(Delivery, JobsWhoseNamesEndAlikeKeepTheirOwnFiles) {
  JobLog jobs;
  print::Dispatcher d(jobs.Func());
  client::dispatchPrint(cfg, d, token, Meta("accounting/report.pdf", "front", 1, "u1"),
                        TempFile("accounting"));
  client::dispatchPrint(cfg, d, token, Meta("legal/report.pdf", "front", 1, "u2"),
                        TempFile("legal"));
  std::vector<print::Job> got = jobs.Wait(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(ReadFile(got[0].FilePath), "accounting");
  EXPECT_EQ(ReadFile(got[1].FilePath), "legal");
}

// A file to print never replaces another file: while its name is taken (by a job still in a
// queue, a folder, anything), it gets the first free "-<n>" before its extension. The same on
// a volume with neither an exclusive rename nor hard links (exFAT, some SMB shares), where the
// agent looks for a free name itself.
class TakenNames : public Delivery, public testing::WithParamInterface<bool> {};

TEST_P(TakenNames, GetASuffixBeforeTheExtension) {
  const bool exclusive_rename = GetParam();
  base::files::SetExclusiveRenameForTesting(exclusive_rename);
  // The setting outlives the test, so a destructor puts it back even when an assertion returns
  // early.
  struct Restore {
    ~Restore() { base::files::SetExclusiveRenameForTesting(true); }
  } restore;
  // The plain name is taken by a file and "-2" by a folder, so the first report gets "-3". The
  // recorded jobs are never printed, so their files stay and the next report moves on to "-4".
  testing_util::WriteFile(cfg.Storage.TempDir + "/u1_report.pdf", "old");
  ASSERT_EQ(::mkdir((cfg.Storage.TempDir + "/u1_report-2.pdf").c_str(), 0750), 0);
  struct Case {
    std::string name, expected;
  };
  // Only the last dot starts the extension, which gives "archive.tar-2.gz"; a name without a dot
  // gets the number at its end.
  for (const Case& c : std::vector<Case>{{"report.pdf", "u1_report-3.pdf"},
                                         {"report.pdf", "u1_report-4.pdf"},
                                         {"archive.tar.gz", "u1_archive.tar.gz"},
                                         {"archive.tar.gz", "u1_archive.tar-2.gz"},
                                         {"README", "u1_README"},
                                         {"README", "u1_README-2"}}) {
    SCOPED_TRACE(c.name);
    std::optional<print::Job> job = Print(Meta(c.name), TempFile("new " + c.expected));
    ASSERT_TRUE(job);
    EXPECT_EQ(job->FilePath, cfg.Storage.TempDir + "/" + c.expected);
    EXPECT_EQ(ReadFile(job->FilePath), "new " + c.expected);
    EXPECT_EQ(log.Messages().back(), "client: print job enqueued for printer=\"Front_Desk\" file=" +
                                         Q(job->FilePath) + " copies=1");
  }
  EXPECT_EQ(ReadFile(cfg.Storage.TempDir + "/u1_report.pdf"), "old");
  // Two entries made by hand and six delivered files.
  EXPECT_EQ(ListDir(cfg.Storage.TempDir).size(), 8u);  // no xfer-NNN left behind
}

INSTANTIATE_TEST_SUITE_P(Delivery, TakenNames, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& p) {
                           // These texts become part of the test names, where gtest accepts only
                           // letters, digits and underscores.
                           return p.param ? "ExclusiveRename" : "NoExclusiveRenameNorLinks";
                         });

// Returns the permission bits together with setuid, setgid and sticky, without the file type. When
// stat fails the zeroed struct gives 0, which matches none of the expected modes.
mode_t Mode(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST_F(Delivery, NamesOnDiskForSaving) {
  using namespace std::string_literals;
  struct Case {
    std::string filename;
    // No uuid goes in front of a saved file, so the last part of the filename has to stand on its
    // own. That is why "", "." and ".." are refused here although they are usable for printing.
    std::optional<std::string> want;  // the name in the save folder; nullopt: not usable
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"a/b/report.pdf", "report.pdf"},
      {"../../etc/passwd", "passwd"},
      {"-x.pdf", "-x.pdf"},
      {"", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"a/", std::nullopt},
      {"a/..", std::nullopt},
      {"x.sh\0.pdf"s, std::nullopt},
  };
  std::string dir = cfg.Storage.TransferDir;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.filename));
    LogCapture lines;
    std::string temp = TempFile();
    base::Result<std::string> saved = Save(Meta(c.filename), temp);
    std::vector<std::string> messages = lines.Messages();
    if (c.want) {
      std::string target = dir + "/" + *c.want;
      ASSERT_TRUE(saved) << saved.error().message();
      EXPECT_EQ(*saved, target);
      EXPECT_EQ(messages, std::vector<std::string>{"client: transfer u1 saved to " + target});
      EXPECT_EQ(ReadFile(target), "%PDF-1.4 payload");
      EXPECT_EQ(Mode(target), 0600u);  // moved: keeps the temp file's mode
      EXPECT_EQ(ListDir(dir), std::vector<std::string>{*c.want});
      ::unlink(target.c_str());
    } else {
      ASSERT_FALSE(saved);
      const std::string& error = saved.error().message();
      EXPECT_TRUE(error.starts_with("save file " + base::text::Quote(c.filename) + ": ")) << error;
      EXPECT_NE(error.find("cannot be used"), std::string::npos) << error;
      EXPECT_TRUE(messages.empty());  // the transfer logs it
      EXPECT_TRUE(ListDir(dir).empty());
    }
    // A save moves the file away, and a refusal must leave it, since it is then the only copy of
    // what was received.
    EXPECT_EQ(Exists(temp), !c.want);  // not saved: kept where it was received
    ::unlink(temp.c_str());
    EXPECT_EQ(ListDir(root.path()), (std::vector<std::string>{"tmp", "transfer"}));
  }
  EXPECT_EQ(
      Mode(dir), 0750u & ~[] {
        // The mask can only be read by setting it, so it is set to 0 for a moment and put back.
        // With a mask of 027 the folder is expected to be 0750, with 077 it is 0700.
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());
}

TEST_F(Delivery, SaveWithoutTransferDirUsesTheTempFolder) {
  cfg.Storage.TransferDir.clear();
  std::string temp = TempFile();
  ASSERT_TRUE(Save(Meta("a/report.pdf"), temp));
  std::string target = cfg.Storage.TempDir + "/report.pdf";
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"client: transfer u1 saved to " + target});
  EXPECT_TRUE(Exists(target));
}

// Unlike a file to print, a saved file takes its name from an older file instead of getting a
// number. A folder under that name cannot be replaced by a file, so the rename fails and the
// received file stays in the temp folder.
TEST_F(Delivery, SaveReplacesAFileButNotAFolder) {
  ASSERT_EQ(::mkdir(cfg.Storage.TransferDir.c_str(), 0750), 0);
  testing_util::WriteFile(cfg.Storage.TransferDir + "/report.pdf", "old");
  ASSERT_TRUE(Save(Meta("report.pdf"), TempFile("new")));
  EXPECT_EQ(ReadFile(cfg.Storage.TransferDir + "/report.pdf"), "new");

  std::string target = cfg.Storage.TransferDir + "/folder.pdf";
  ASSERT_EQ(::mkdir(target.c_str(), 0750), 0);
  std::string temp = TempFile();
  LogCapture lines;
  base::Result<std::string> saved = Save(Meta("folder.pdf"), temp);
  ASSERT_FALSE(saved);
  const std::string& error = saved.error().message();
  // The source path stands between the two checked ends of the message, as the error names both
  // sides of the rename.
  EXPECT_TRUE(error.starts_with("save file " + Q(target) + ": rename ")) << error;
  EXPECT_TRUE(error.ends_with(" " + target + ": is a directory")) << error;
  EXPECT_TRUE(lines.Messages().empty());
  EXPECT_EQ(ReadFile(temp), "%PDF-1.4 payload");
  EXPECT_EQ(ListDir(cfg.Storage.TransferDir),
            (std::vector<std::string>{"folder.pdf", "report.pdf"}));
}

TEST_F(Delivery, SaveFolderThatCannotBeCreated) {
  // A regular file stands where a parent folder is needed. The error names that parent, the part
  // that blocked the creation, besides the configured folder.
  testing_util::WriteFile(root / "file", "x");
  cfg.Storage.TransferDir = root / "file/transfer";
  std::string temp = TempFile();
  base::Result<std::string> saved = Save(Meta("report.pdf"), temp);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "create transfer_dir " + cfg.Storage.TransferDir + ": mkdir " +
                                         (root / "file") + ": not a directory");
  EXPECT_TRUE(log.Messages().empty());
  EXPECT_EQ(ReadFile(temp), "%PDF-1.4 payload");
}

TEST_F(Delivery, AfterTransferRemovesTheSavedFile) {
  // The file is first saved and logged and only then removed, so Save still returns a path, but
  // nothing exists there any more.
  cfg.Cleanup.AfterTransfer = true;
  std::string temp = TempFile();
  ASSERT_TRUE(Save(Meta("report.pdf"), temp));
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"client: transfer u1 saved to " +
                                                     cfg.Storage.TransferDir + "/report.pdf"});
  EXPECT_FALSE(Exists(temp));
  EXPECT_TRUE(ListDir(cfg.Storage.TransferDir).empty());
}

// A folder on another file system than the temp folder, for the life of the object: a tmpfs
// mounted for the test, else /dev/shm when it is one. Empty when neither can be had.
class OtherFileSystem {
 public:
  explicit OtherFileSystem([[maybe_unused]] const std::string& mount_point,
                           const std::string& than) {
#ifdef __linux__
    ::mkdir(mount_point.c_str(), 0755);
    // Mounting needs privileges. Without them the code goes on to /dev/shm, and mounted_ stays
    // empty, which is how small() tells the two apart.
    if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=4m") == 0) {
      mounted_ = mount_point;
      path_ = mount_point;
      return;
    }
#endif
    struct stat a {
    }, b{};
    // Different device numbers mean different file systems, between which rename cannot move a
    // file. /dev/shm on the same device as the temp folder would never make the save copy, so it
    // is not used.
    if (::stat("/dev/shm", &a) == 0 && ::stat(than.c_str(), &b) == 0 && a.st_dev != b.st_dev &&
        ::access("/dev/shm", W_OK) == 0) {
      char tmpl[] = "/dev/shm/pa-test-XXXXXX";
      if (::mkdtemp(tmpl)) path_ = scratch_ = tmpl;
    }
  }
  ~OtherFileSystem() {
#ifdef __linux__
    // A lazy unmount detaches the folder even if something in it is still open. In the tests this
    // object is a local, so it goes before the fixture removes the root folder that holds the
    // mount point.
    if (!mounted_.empty()) ::umount2(mounted_.c_str(), MNT_DETACH);
#endif
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!scratch_.empty()) std::filesystem::remove_all(scratch_, ec);
  }
  const std::string& path() const {
    return path_;
  }
  // Whether it is the small tmpfs of our own, which a test may fill.
  bool small() const {
    return !mounted_.empty();
  }

 private:
  std::string path_, mounted_, scratch_;
};

TEST_F(Delivery, SaveAcrossFileSystemsCopies) {
  OtherFileSystem other(root / "mnt", cfg.Storage.TempDir);
  if (other.path().empty()) GTEST_SKIP() << "no second file system to save to";
  cfg.Storage.TransferDir = other.path() + "/transfer";
  // Fixes the mask so that the mode checked below does not depend on the environment: 0666 less
  // 022 is 0644. A moved file would show 0600 instead, so the mode also proves that the file was
  // copied.
  mode_t old_mask = ::umask(022);
  std::string temp = TempFile();
  ASSERT_TRUE(Save(Meta("report.pdf"), temp));
  ::umask(old_mask);
  std::string target = cfg.Storage.TransferDir + "/report.pdf";
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"client: transfer u1 saved to " + target});
  EXPECT_EQ(ReadFile(target), "%PDF-1.4 payload");
  EXPECT_EQ(Mode(target), 0644u);  // written by copyFile: 0666 less the mask
  EXPECT_FALSE(Exists(temp));
}

// A save that has to copy onto a full file system: the old file stays whole under its name,
// nothing half-written is left beside it, and the received file stays where it was received.
TEST_F(Delivery, SaveCopyOntoAFullFileSystemKeepsTheOldFile) {
  OtherFileSystem other(root / "mnt", cfg.Storage.TempDir);
  // Only a mount of our own may be filled up; /dev/shm is shared with the rest of the system.
  if (!other.small()) GTEST_SKIP() << "cannot mount a small tmpfs to fill (needs root on Linux)";
  cfg.Storage.TransferDir = other.path() + "/transfer";
  ASSERT_EQ(::mkdir(cfg.Storage.TransferDir.c_str(), 0750), 0);
  std::string target = cfg.Storage.TransferDir + "/report.pdf";
  testing_util::WriteFile(target, "old");
  // 8 MiB against the 4 MiB of the mount. The file itself lies in the temp folder, on the other
  // file system, so creating it does not hit the limit.
  std::string temp = TempFile(std::string(8 << 20, 'x'));  // larger than the whole file system
  base::Result<std::string> saved = Save(Meta("report.pdf"), temp);
  ASSERT_FALSE(saved);
  const std::string& error = saved.error().message();
  EXPECT_TRUE(error.starts_with("save file " + Q(target) + ": write ")) << error;
  EXPECT_TRUE(error.ends_with(": no space left on device")) << error;
  EXPECT_EQ(ReadFile(target), "old");
  EXPECT_EQ(ListDir(cfg.Storage.TransferDir), std::vector<std::string>{"report.pdf"});
  EXPECT_TRUE(Exists(temp));
}

TEST(CopyFile, CopiesEveryByteAndTruncates) {
  TempDir dir;
  // The odd 7 bytes make the last block a short one. The contents repeat every 251 bytes, a prime,
  // so a block lost or copied twice at a usual buffer size shifts the pattern and shows.
  std::string big(300 * 1024 + 7, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
  testing_util::WriteFile(dir / "src", big);
  // The old target is longer than the source, so any of its tail left behind would make the
  // comparison fail.
  testing_util::WriteFile(dir / "dst", std::string(400 * 1024, 'x'));
  ASSERT_TRUE(client::copyFile(dir / "src", dir / "dst"));
  EXPECT_EQ(ReadFile(dir / "dst"), big);

  base::Status missing = client::copyFile(dir / "none", dir / "dst2");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + (dir / "none") + ": no such file or directory");
  EXPECT_TRUE(missing.error().Is(base::ErrorKind::kNotFound));
  EXPECT_FALSE(Exists(dir / "dst2"));

  // The copy is first written to a part file beside the target, so a missing target folder shows
  // up when that file is opened, and the error carries its name pattern.
  base::Status no_folder = client::copyFile(dir / "src", dir / "no/dst");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().message(),
            "open " + (dir / "no/.dst.part-*") + ": no such file or directory");
}

TEST(CopyFile, ReplacesALinkAtTheTargetInsteadOfFollowingIt) {
  TempDir dir;
  testing_util::WriteFile(dir / "src", "new");
  testing_util::WriteFile(dir / "outside", "precious");
  ASSERT_EQ(::symlink((dir / "outside").c_str(), (dir / "dst").c_str()), 0);
  ASSERT_TRUE(client::copyFile(dir / "src", dir / "dst"));
  EXPECT_EQ(ReadFile(dir / "outside"), "precious");
  struct stat st {};
  // lstat looks at the entry itself. With stat, a link still in place would pass as the regular
  // file it points to.
  ASSERT_EQ(::lstat((dir / "dst").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadFile(dir / "dst"), "new");
  EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"dst", "outside", "src"}));
}

TEST(CopyFile, SyncsTheCopyBeforeItTakesTheTargetName) {
  TempDir dir;
  testing_util::WriteFile(dir / "src", "new");
  std::vector<std::string> synced;
  // Records each synced path and whether the target existed at that moment. The expected order is
  // the part file while the target is missing, then the folder once the rename has made the target
  // appear; the second sync makes the new name itself durable.
  base::files::SetSyncFunc([&](int, const std::string& path) {
    // The target still holds nothing of the copy when its bytes are synced.
    synced.push_back(path + (Exists(dir / "dst") ? " (target exists)" : ""));
    return base::Ok();
  });
  base::Status st = client::copyFile(dir / "src", dir / "dst");
  // The function holds references to locals of this test, so it is taken out before an assertion
  // can return early.
  base::files::SetSyncFunc(nullptr);
  ASSERT_TRUE(st);
  ASSERT_EQ(synced.size(), 2u);
  EXPECT_TRUE(synced[0].starts_with(dir / ".dst.part-")) << synced[0];
  EXPECT_EQ(synced[1], dir.path() + " (target exists)");

  // A failed sync leaves the target alone and no part file behind.
  base::files::SetSyncFunc([](int, const std::string& path) -> base::Status {
    return base::Error::FromErrno(EIO, "sync " + path);
  });
  // New contents in the source let the checks below tell the old target, "new", from a replaced
  // one, "newer".
  testing_util::WriteFile(dir / "src", "newer");
  st = client::copyFile(dir / "src", dir / "dst");
  base::files::SetSyncFunc(nullptr);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find(": input/output error"), std::string::npos);
  EXPECT_EQ(ReadFile(dir / "dst"), "new");
  EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"dst", "src"}));

  // Once the copy has the target's name, the old target is replaced already: a failed sync of
  // the folder is reported, and the new file stays (taking it away too would leave less than
  // there was before).
  base::files::SetSyncFunc([&](int, const std::string& path) -> base::Status {
    if (path == dir.path()) return base::Error::FromErrno(EIO, "sync " + path);
    return base::Ok();
  });
  // Filled in even though the call fails, so a caller can tell a failure that left the target
  // alone from one where the new file is already in place.
  std::string placed;
  st = client::copyFile(dir / "src", dir / "dst", &placed);
  base::files::SetSyncFunc(nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "sync " + dir.path() + ": input/output error");
  EXPECT_EQ(placed, dir / "dst");
  EXPECT_EQ(ReadFile(dir / "dst"), "newer");
  EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"dst", "src"}));
}

// The whole road of a printed file: delivery, queue, worker, lp, a real cupsd.
TEST_F(Delivery, PrintedThroughARealCups) {
  std::string why;
  testing_util::CupsServer* cups = testing_util::CupsServer::Shared(&why);
  if (!cups) GTEST_SKIP() << why;
  cfg.Printers = {Printer("front", "office", false, 1)};
  cfg.Cleanup.AfterPrint = true;
  std::string temp = TempFile(ReadFile(testing_util::SourceDir() + "/tests/data/page.pdf"));
  // The server is shared, so its output folder may already hold files of other tests. The count
  // before the job makes the check independent of them.
  size_t before = cups->Outputs(testing_util::CupsServer::kOffice).size();
  {
    print::Dispatcher d;  // prints with doPrint
    client::dispatchPrint(cfg, d, token, Meta("scans/Report.PDF", "front", 2), temp);
    std::vector<std::string> out =
        cups->WaitForOutputs(testing_util::CupsServer::kOffice, before + 1);
    ASSERT_EQ(out.size(), before + 1) << cups->ErrorLog();
    // Both copies arrive in a single output file, so they show as two pages and not as two files.
    EXPECT_EQ(testing_util::PdfPages(out.back()), 2);
  }  // the worker has finished and cleaned up
  // The folder part of the filename is dropped, while the upper case of the extension is kept.
  std::string printed = cfg.Storage.TempDir + "/u1_Report.PDF";
  // The worker may print before the connection's thread logs the hand-off: the two lines come
  // from different threads in either order.
  EXPECT_THAT(
      log.Messages(),
      testing::UnorderedElementsAre(
          "client: print job enqueued for printer=\"office\" file=" + Q(printed) + " copies=2",
          "print: printed " + Q(printed) + " on \"Office\" (2 cop(ies))"));
  // Empty means that the received file was renamed and that the renamed one was removed after
  // printing. The check has to come after the inner block, because the worker may still be using
  // the file until the dispatcher is gone.
  EXPECT_TRUE(ListDir(cfg.Storage.TempDir).empty());
}

}  // namespace
