#include "client/delivery.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <fmt/core.h>
#include <cerrno>

#include "base/files.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "client/outbox.h"
#include "storage/job_record.h"
#include "storage/state_dir.h"

namespace client {
namespace {

// Values from the wire or the file system, written with plain %s, have their control characters
// escaped: a line feed in a name must not start a forged log line.
using base::text::EscapeControls;
using base::text::Quote;

// Other names tried for a file to print while its own is taken: "-2" to "-999" before the
// extension.
constexpr int kMaxNameSuffix = 999;

constexpr mode_t kDirMode = 0750;

// A job report, once a server has asked for them.
void ReportJob(Outbox* outbox, const protocol::TransferMetaPayload& meta,
               std::string_view printer_id, std::string_view state, std::string_view error) {
  if (outbox == nullptr || !outbox->JobsEnabled()) return;
  outbox->AddJob(print::MakeJobEvent(meta.TransferUUID, printer_id, state, error));
}

// A received name is outside input. Empty, "." and ".." name no file of their own, and a name
// holding a NUL byte would be cut short at the NUL by every system call and command
// ("x.sh\0.pdf" would turn into "x.sh"), so none of them is used.
base::Status CheckUsable(std::string_view element, std::string_view filename) {
  if (element.empty() || element == "." || element == ".." ||
      element.find('\0') != std::string_view::npos ||
      filename.find('\0') != std::string_view::npos) {
    return base::Error(fmt::format("file name {} cannot be used", Quote(element)));
  }
  return base::Ok();
}

base::Status Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return base::Error::FromErrno(errno, fmt::format("rename {} {}", from, to));
  }
  return base::Ok();
}

base::Status CopyBytes(int in, const std::string& src, int out, const std::string& dst) {
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::FromErrno(errno, "read " + src);
    }
    if (n == 0) return base::Ok();
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return base::Error::FromErrno(w < 0 ? errno : EIO, "write " + dst);
      done += w;
    }
  }
}

// `name` with "-<n>" before its extension (the part from its last ".", unless that is its first
// character): "u1_report.pdf" -> "u1_report-2.pdf".
std::string WithSuffix(std::string_view name, int n) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) dot = name.size();
  return fmt::format("{}-{}{}", name.substr(0, dot), n, name.substr(dot));
}

// Gives the file at `from` the name `name` in `dir`, or, while a file (typically one that a
// queued job still holds) has that name, the first free name WithSuffix gives; never replaces
// a file. Returns the path used. On a volume without an exclusive rename (neither the system's
// nor a hard link) the name is looked at first and then renamed to: safe in the temp folder,
// where this agent alone gives names, one file at a time, under the folder's lock.
base::Result<std::string> MoveToFreeName(const std::string& from, const std::string& dir,
                                         std::string_view name) {
  std::string to = dir + "/" + std::string(name);
  for (int n = 2;; ++n) {
    base::Status st = base::files::RenameNoReplace(from, to);
    if (!st && base::files::NoExclusiveRename(st.error().sys_errno())) {
      st = base::files::RenameIfFree(from, to);
    }
    if (st) return to;
    if (st.error().sys_errno() != EEXIST || n > kMaxNameSuffix) return st.error();
    to = dir + "/" + WithSuffix(name, n);
  }
}

}  // namespace

base::Result<std::string> PrintFileName(const protocol::TransferMetaPayload& meta) {
  // Only the last element of the received name is used, so the file stays inside the temp
  // folder whatever the name holds; the transfer identifier in front keeps two jobs whose names
  // end alike ("a/report.pdf", "b/report.pdf") from sharing one file.
  std::string_view received = base::path::LastElement(meta.Filename);
  if (received.size() != meta.Filename.size()) {
    if (base::Status st = CheckUsable(received, meta.Filename); !st) return st.error();
  }
  std::string composed = meta.TransferUUID + "_" + std::string(received);
  std::string_view element = base::path::LastElement(composed);
  if (base::Status st = CheckUsable(element, meta.Filename); !st) return st.error();
  return std::string(element);
}

base::Result<std::optional<PreparedPrint>> PreparePrint(const config::Config& cfg,
                                                        const protocol::TransferMetaPayload& meta,
                                                        const std::string& temp_path,
                                                        const print::PrinterCatalog* printers,
                                                        std::string_view options, Outbox* outbox) {
  const config::PrinterConfig* printer = cfg.FindPrinter(meta.PrinterID);
  // A printer found in CUPS: its queue, by its exact name, with the defaults of a printer.
  config::PrinterConfig found;
  bool exact = false;
  if (printer == nullptr && printers != nullptr) {
    const std::shared_ptr<const print::PrinterSet> set = printers->Current();
    const print::PrinterDetails* p = set->Find(meta.PrinterID);
    if (p != nullptr && p->discovered) {
      found.ID = p->id;
      found.Name = p->name;
      found.SystemName = p->queue;
      found.Copies = 1;
      printer = &found;
      exact = true;
    }
  }
  if (printer == nullptr) {
    printer = cfg.DefaultPrinter();
    if (printer == nullptr) {
      const std::string text =
          fmt::format("no printer found for printer_id={} and no default — dropping job",
                      Quote(meta.PrinterID));
      base::log::Print("client: " + text);
      ReportJob(outbox, meta, meta.PrinterID, "failed", text);
      if (cfg.Cleanup.AfterPrint) {
        (void)base::files::Remove(temp_path);
      } else {
        storage::KeepReceivedFile(temp_path);
      }
      return std::optional<PreparedPrint>();
    }
    base::log::Print(fmt::format("client: printer_id={} not found in config — using default {}",
                                 Quote(meta.PrinterID), Quote(printer->ID)));
  }

  PreparedPrint out;
  out.copies = meta.Copies >= 1 ? meta.Copies : printer->Copies;

  // The received name gives the file the extension by which it is printed.
  std::string file_path = temp_path;
  base::Result<std::string> name = PrintFileName(meta);
  base::Result<std::string> moved =
      name ? MoveToFreeName(temp_path, cfg.Storage.TempDir, *name) : name;
  if (moved) {
    file_path = *moved;
    // The new name must survive a crash before the acknowledgement promises the job.
    if (base::Status st = base::files::SyncDir(cfg.Storage.TempDir); !st) {
      (void)base::files::Remove(file_path);
      return st.error();
    }
  } else {
    base::log::Print(
        fmt::format("client: rename temp file: {}", EscapeControls(moved.error().message())));
  }

  print::Job& job = out.job;
  job.SystemName = printer->SystemName;
  job.ExactQueue = exact;
  job.FilePath = file_path;
  job.Copies = out.copies < 1 ? 1 : out.copies;
  job.Landscape = printer->Landscape;
  job.Cleanup = cfg.Cleanup.AfterPrint;
  job.TransferUUID = meta.TransferUUID;
  job.PrinterID = printer->ID;
  // The options go with the job: its worker checks them against the printer when it prints.
  job.RequestedOptions = std::string(options);
  job.CopiesAsked = meta.Copies >= 1;
  if (cfg.Storage.ResumePrintJobs) {
    // Written and synced before the hand-off, so that a job that a stop or a crash leaves in
    // the queue is found again at the next start. A job without its record is not handed
    // over at all: its transfer is not acknowledged, and the server sends it again.
    base::Result<std::string> record =
        storage::WriteJobRecord(cfg.Storage.TempDir, job, meta.TransferUUID);
    if (!record) {
      (void)base::files::Remove(file_path);
      return record.error().Wrap("print job record");
    }
    job.Record = *record;
  }
  return std::optional<PreparedPrint>(std::move(out));
}

void EnqueuePrint(print::Dispatcher& dispatcher, const base::CancelToken& token,
                  const PreparedPrint& prepared) {
  // A stop ends a wait for room in a full queue; the run then ends, and the file (and its
  // record, if any) stays in the temp folder like those of the jobs still queued.
  if (!dispatcher.Enqueue(prepared.job, token)) return;

  base::log::Print(fmt::format("client: print job enqueued for printer={} file={} copies={}",
                               Quote(prepared.job.SystemName), Quote(prepared.job.FilePath),
                               prepared.copies));
}

void DiscardPrint(const PreparedPrint& prepared) {
  // The record first: a record whose file is gone is only dropped at the next start, while a
  // file without a record would be printed by nobody.
  if (!prepared.job.Record.empty()) (void)base::files::Remove(prepared.job.Record);
  (void)base::files::Remove(prepared.job.FilePath);
}

void dispatchPrint(const config::Config& cfg, print::Dispatcher& dispatcher,
                   const base::CancelToken& token, const protocol::TransferMetaPayload& meta,
                   const std::string& temp_path, Outbox* outbox) {
  base::Result<std::optional<PreparedPrint>> prepared =
      PreparePrint(cfg, meta, temp_path, nullptr, {}, outbox);
  if (!prepared) {
    base::log::Print(fmt::format("client: {}", EscapeControls(prepared.error().message())));
  } else if (*prepared) {
    EnqueuePrint(dispatcher, token, **prepared);
  }
}

SaveResult saveFile(const config::Config& cfg, const protocol::TransferMetaPayload& meta,
                    const std::string& temp_path) {
  SaveResult out;
  const std::string& dir =
      cfg.Storage.TransferDir.empty() ? cfg.Storage.TempDir : cfg.Storage.TransferDir;
  if (base::Status st = base::files::MkdirAll(dir, kDirMode); !st) {
    out.error = st.error().Wrap("create transfer_dir " + dir);
    return out;
  }

  std::string_view element = base::path::LastElement(meta.Filename);
  base::Status st = CheckUsable(element, meta.Filename);
  // In the temp folder (by device and inode, however transfer_dir names it), the agent's own
  // state folder keeps its name.
  if (st && element == storage::kStateDirName &&
      (dir == cfg.Storage.TempDir || base::files::SameFile(dir, cfg.Storage.TempDir))) {
    st = base::Error(fmt::format("file name {} cannot be used", Quote(element)));
  }
  if (!st) {
    out.error = st.error().Wrap("save file " + Quote(meta.Filename));
    return out;
  }

  // One rename puts the whole file in place of an old one of that name, or fails and leaves
  // both where they were. Across file systems, copyFile does the same through a fresh name
  // beside the target; the received file goes only once the copy has its name.
  const std::string target = dir + "/" + std::string(element);
  if (Rename(temp_path, target)) {
    out.target = target;
    st = base::files::SyncDir(dir);
  } else {
    st = copyFile(temp_path, target, &out.target);
    if (st) (void)base::files::Remove(temp_path);
  }
  if (!st) out.error = st.error().Wrap("save file " + Quote(target));
  return out;
}

void FinishSave(const config::Config& cfg, const protocol::TransferMetaPayload& meta,
                const std::string& target, Outbox* outbox) {
  base::log::Print(fmt::format("client: transfer {} saved to {}", EscapeControls(meta.TransferUUID),
                               EscapeControls(target)));
  ReportJob(outbox, meta, "", "saved", "");
  if (cfg.Cleanup.AfterTransfer) (void)base::files::Remove(target);
}

void SaveFailed(const protocol::TransferMetaPayload& meta, const base::Error& why, Outbox* outbox) {
  base::log::Print("client: " + EscapeControls(why.message()));
  ReportJob(outbox, meta, "", "failed", why.message());
}

base::Status copyFile(const std::string& src, const std::string& dst, std::string* placed) {
  base::Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return base::Error::FromErrno(errno, "open " + src);

  // The bytes go to a new name beside the target (created exclusively, so never through a
  // link), which replaces the target only once it is whole and synced: a full disk or a crash
  // leaves the old target or none, never a truncated one, and a link at the target is
  // replaced, not followed.
  const std::string dir = base::path::Dir(dst);
  auto out = base::files::CreateTemp(
      dir, "." + std::string(base::path::LastElement(dst)) + ".part-", 0666);
  if (!out) return out.error();
  base::Status st = CopyBytes(in.get(), src, out->fd.get(), out->path);
  if (st) st = base::files::Sync(out->fd.get(), out->path);
  out->fd.Reset();
  if (st) st = Rename(out->path, dst);
  if (!st) {
    (void)base::files::Remove(out->path);
    return st;
  }
  // The old target is replaced by now: whatever the folder's sync says, the new one stays.
  if (placed) *placed = dst;
  return base::files::SyncDir(dir);
}

}  // namespace client
