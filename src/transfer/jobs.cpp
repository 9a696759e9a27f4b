// TRANSFERS: the registered jobs, their counters and status rules, and the transfer commands.
#include "transfer/job.h"

#include "core/events.h"
#include "core/text.h"
#include "fs/paths.h"
#include "fs/sessions.h"
#include "store/record_reader.h"

#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <vector>

namespace ob {

namespace {

// Keeps transfer jobs in a list from their start until they are cleared or retried, and reports
// their progress to the page. enqueue_transfer builds a job from a request, registers and
// announces it, then spawns run_transfer; the counter functions change the job's state under its
// mutex. Reports are copies made by job_snapshot, and a shared Outbox decides whether they go at
// once or with the next timed batch.
constexpr std::string_view status_names[] = {"waiting", "running", "done", "failed", "cancelled"};
// Both name lists are tied to their enums by position: to_json indexes status_names with the
// status, and read_request casts an index into this list to Conflict. Reordering either without
// its enum changes the meaning of records.
constexpr std::string_view conflict_names[] = {"overwrite", "skip", "newer", "rename"};
// The position of a key here is its case number in read_request, so the two change together.
constexpr std::string_view request_keys[] = {"fromFs", "path", "toFs", "toDir", "conflict"};
constexpr std::size_t max_kept_failures = 100;

bool is_active(TransferStatus s) { return s == TransferStatus::waiting || s == TransferStatus::running; }

// Several methods take a job's mutex through job_snapshot while holding the registry's. Code that
// holds a job's mutex must therefore not call in here, or two threads could block each other for
// good.
class Registry {
 public:
  void insert(const std::string& id, std::shared_ptr<TransferJob> job) {
    std::lock_guard lock(m_);
    jobs_.emplace_back(id, std::move(job));
  }
  // In the order the jobs were started, so a page that lists them again keeps its order.
  std::vector<TransferInfo> snapshots() {
    std::lock_guard lock(m_);
    std::vector<TransferInfo> out;
    for (auto& [id, job] : jobs_) out.push_back(job_snapshot(*job));
    return out;
  }
  // Only signals: the entry stays listed, and its status changes when finish_job is given the
  // "cancelled" error. An unknown id is ignored.
  void cancel(const std::string& id) {
    std::lock_guard lock(m_);
    if (auto it = find(id); it != jobs_.end()) it->second->cancel.fire();
  }
  void clear_finished() {
    std::lock_guard lock(m_);
    // Drops just the registry's share; a runner that still holds the job can go on using it.
    std::erase_if(jobs_, [](auto& entry) { return !is_active(job_snapshot(*entry.second).status); });
  }
  // The stored request of a finished job, whose entry goes.
  Request take_finished(const std::string& id) {
    // Lookup, status check and removal happen under one lock, so two retries of one job cannot
    // both start it: the second fails with "closed".
    std::lock_guard lock(m_);
    auto it = find(id);
    if (it == jobs_.end()) fail("closed");
    if (is_active(job_snapshot(*it->second).status)) fail("already_running");
    // Copied before the erase, which may destroy the job and its request.
    Request request = it->second->request;
    jobs_.erase(it);
    return request;
  }

 private:
  using Jobs = std::vector<std::pair<std::string, std::shared_ptr<TransferJob>>>;
  // The caller holds m_, and the iterator is valid only until jobs_ next changes.
  Jobs::iterator find(const std::string& id) { return std::ranges::find(jobs_, id, &Jobs::value_type::first); }
  std::mutex m_;
  Jobs jobs_;
};

Registry& transfers() {
  static Registry registry;
  return registry;
}

Request read_request(JsonCursor c) {
  records::In in{c, false};
  Request r;
  // A default Request cannot tell an absent key from an empty string, so presence is tracked
  // apart.
  bool seen[std::size(request_keys)] = {};
  records::read_struct(in, "Request", request_keys, [&](std::size_t field, records::In v) {
    seen[field] = true;
    switch (field) {
      case 0: r.from_fs = v.c.as_string(); break;
      case 1: r.path = v.c.as_string(); break;
      case 2: r.to_fs = v.c.as_string(); break;
      case 3: r.to_dir = v.c.as_string(); break;
      case 4: r.conflict = static_cast<Conflict>(records::read_unit_enum(v, conflict_names)); break;
    }
  });
  const OrderedJson& v = c.value();
  // A short array is reported by its length, before the loop below could call its first absent
  // element a missing field. For an object, that loop names the first absent key in the order of
  // request_keys.
  if (v.is_array() && v.size() < std::size(request_keys))
    c.fail("invalid length " + std::to_string(v.size()) + ", expected struct Request with 5 elements");
  for (std::size_t i = 0; i < std::size(request_keys); ++i)
    if (!seen[i]) c.fail("missing field `" + std::string(request_keys[i]) + "`");
  return r;
}

}  // namespace

OrderedJson to_json(const TransferInfo& info) {
  OrderedJson failures = OrderedJson::array();
  for (const Failure& f : info.failures)
    failures.push_back(OrderedJson{{"path", f.path}, {"error", app_error_to_json(f.error)}});
  OrderedJson out = OrderedJson::object();
  out["id"] = info.id;
  out["name"] = info.name;
  out["dir"] = info.dir;
  out["from"] = info.from;
  out["to"] = info.to;
  out["direction"] = info.direction;
  out["status"] = status_names[static_cast<std::size_t>(info.status)];
  out["files"] = info.files;
  out["filesDone"] = info.files_done;
  out["skipped"] = info.skipped;
  out["bytes"] = info.bytes;
  out["bytesDone"] = info.bytes_done;
  out["failures"] = std::move(failures);
  out["targetFs"] = info.target_fs;
  out["targetDir"] = info.target_dir;
  return out;
}

TransferInfo job_snapshot(TransferJob& job) {
  TransferInfo info;
  {
    std::lock_guard lock(job.mutex);
    info = job.state;
  }
  // The copy adds to this counter without the job's mutex, so a snapshot may pair newer bytes with
  // an older file count.
  info.bytes_done = job.bytes_done.load();
  return info;
}

namespace {

// However many jobs run, the page gets their progress a few times a second, the latest record of each job; a
// record with a new status (a job queued, started, finished) goes at once, with everything waiting before it, so
// the page never sees a job's records out of order.
class Outbox {
 public:
  void post(const TransferInfo& info) {
    std::lock_guard lock(m_);
    // index_ maps a job to its place in waiting_. A job that posts 1 MB and then 3 MB within one
    // pause keeps its place, and only the 3 MB record is sent.
    auto [at, fresh] = index_.try_emplace(info.id, waiting_.size());
    if (fresh) waiting_.push_back(to_json(info));
    else waiting_[at->second] = to_json(info);
    auto [sent, first] = sent_status_.try_emplace(info.id, info.status);
    bool changed = first || sent->second != info.status;
    sent->second = info.status;
    // A finished job's status is forgotten so the map does not grow; changed was worked out
    // before, so this last record still goes at once.
    if (!is_active(info.status)) sent_status_.erase(sent);
    if (changed) return send();
    // A pause is already running, and its end sends this record too.
    if (timer_) return;
    timer_.emplace(runtime_executor(), pace);
    timer_->async_wait([this](const auto& error) {
      // send() cancelled this timer after emptying the queue. An expiry that was already on its
      // way when cancelled arrives without this error and merely sends early what is waiting.
      if (error == asio::error::operation_aborted) return;
      std::lock_guard lock(m_);
      send();
    });
  }

 private:
  static constexpr auto pace = std::chrono::milliseconds(250);
  // Under the lock, so two senders never swap two records of one job.
  void send() {
    for (const OrderedJson& record : waiting_) emit_main("transfer", record);
    waiting_.clear();
    index_.clear();
    if (timer_) timer_->cancel();
    // An empty timer_ is what lets the next post start a new pause.
    timer_.reset();
  }
  std::mutex m_;
  std::vector<OrderedJson> waiting_;
  std::unordered_map<std::string, std::size_t> index_;
  std::unordered_map<std::string, TransferStatus> sent_status_;  // of the jobs still active
  std::optional<asio::steady_timer> timer_;
};

Outbox& outbox() {
  static Outbox box;
  return box;
}

}  // namespace

void emit_record(const TransferInfo& info) { outbox().post(info); }

void emit_job(TransferJob& job) { emit_record(job_snapshot(job)); }

void start_job(TransferJob& job, bool is_dir, std::uint64_t size, const std::string& target) {
  std::lock_guard lock(job.mutex);
  job.state.dir = is_dir;
  job.state.status = TransferStatus::running;
  // A single file's totals are known now; a directory's start at 0 and grow with each count_found.
  job.state.files = is_dir ? 0 : 1;
  job.state.bytes = is_dir ? 0 : size;
  job.state.to = target;
}

void add_failure(TransferJob& job, const std::string& path, const AppError& error) {
  std::lock_guard lock(job.mutex);
  // Failures beyond the limit are dropped, yet the job still ends as failed, since finish_job only
  // asks whether the list is empty.
  if (job.state.failures.size() < max_kept_failures) job.state.failures.push_back({path, error});
}

void count_skipped(TransferJob& job) {
  std::lock_guard lock(job.mutex);
  // A skipped file counts as done too, so filesDone can still reach files. count_skipped_link
  // leaves this counter alone.
  ++job.state.files_done;
  ++job.state.skipped;
}

void count_done(TransferJob& job) {
  std::lock_guard lock(job.mutex);
  ++job.state.files_done;
}

void count_skipped_link(TransferJob& job) {
  std::lock_guard lock(job.mutex);
  ++job.state.skipped;
}

void count_found(TransferJob& job, std::uint64_t size) {
  std::lock_guard lock(job.mutex);
  ++job.state.files;
  job.state.bytes += size;
}

void finish_job(TransferJob& job, const std::optional<AppError>& outcome, const std::string& path) {
  std::lock_guard lock(job.mutex);
  // Cancellation wins over failures recorded earlier: they stay in the list, but the status is
  // cancelled and no failure is added for it.
  if (outcome && outcome->code == "cancelled") {
    job.state.status = TransferStatus::cancelled;
    return;
  }
  if (outcome) job.state.failures.push_back({path, *outcome});
  // An outcome was just added to the list, so it leads to failed even when no single file did.
  job.state.status = job.state.failures.empty() ? TransferStatus::done : TransferStatus::failed;
}

std::string enqueue_transfer(const Request& request) {
  // Both sessions are looked up before anything is registered, so an error here leaves no job
  // behind.
  std::shared_ptr<Backend> source = fs_session(request.from_fs);
  std::shared_ptr<Backend> target = fs_session(request.to_fs);
  auto job = std::make_shared<TransferJob>();
  job->request = request;
  TransferInfo& s = job->state;
  s.id = new_uuid();
  // Two local or two remote ends make a "copy"; otherwise a local source means "upload" and a
  // remote one "download".
  s.direction = source->is_local() == target->is_local() ? "copy" : source->is_local() ? "upload" : "download";
  s.name = file_name(request.path);
  s.from = request.path;
  s.to = request.to_dir;
  s.target_fs = request.to_fs;
  s.target_dir = request.to_dir;
  // The state is filled without its lock because nobody else has the job yet. That ends with the
  // insert, so the id is copied out first for the return.
  std::string id = s.id;
  transfers().insert(id, job);
  // Announced before the runner is spawned, so the job's first record precedes those the runner
  // causes.
  emit_job(*job);
  // Everything of one job runs on its own strand; only the back ends' work leaves it.
  asio::co_spawn(asio::make_strand(runtime_executor()), run_transfer(job, std::move(source), std::move(target)),
                 asio::detached);
  return id;
}

std::vector<TransferInfo> list_transfers() { return transfers().snapshots(); }

std::size_t active_transfer_count() {
  std::size_t n = 0;
  for (const TransferInfo& info : transfers().snapshots()) n += is_active(info.status) ? 1 : 0;
  return n;
}

void cancel_transfer(const std::string& id) { transfers().cancel(id); }

void clear_transfers() { transfers().clear_finished(); }

// The retry is a new job with a new id at the end of the list. An unknown id fails with "closed",
// a job still active with "already_running".
std::string retry_transfer(const std::string& id) {
  Request request = transfers().take_finished(id);
  // What the user chose to keep stays kept; a replacing job replaces only what is older than its source.
  if (request.conflict == Conflict::overwrite) request.conflict = Conflict::newer;
  return enqueue_transfer(request);
}

void register_transfer_commands(CommandTable& table) {
  table.add("transfer_start", [](Args& a) -> Task<OrderedJson> {
    Request request = a.record("request", read_request);
    co_return enqueue_transfer(request);
  });
  // A folder's many items in one call: each request is started in order as by "transfer_start"; the first refused
  // one ends the call with its error, and the jobs before it run on.
  table.add("transfer_start_many", [](Args& a) -> Task<OrderedJson> {
    // The whole list is parsed before the first job starts, so a malformed request anywhere in it
    // starts none.
    std::vector<Request> requests = a.record("requests", [](JsonCursor c) {
      return records::read_list<Request>(records::In{c, false}, [](records::In v) { return read_request(v.c); });
    });
    OrderedJson ids = OrderedJson::array();
    for (const Request& request : requests) ids.push_back(enqueue_transfer(request));
    co_return ids;
  });
  table.add("transfer_list", [](Args&) -> Task<OrderedJson> {
    OrderedJson out = OrderedJson::array();
    for (const TransferInfo& info : list_transfers()) out.push_back(to_json(info));
    co_return out;
  });
  table.add("transfer_cancel", [](Args& a) -> Task<OrderedJson> {
    std::string id = a.text("id");
    cancel_transfer(id);
    co_return nullptr;
  });
  table.add("transfer_retry", [](Args& a) -> Task<OrderedJson> {
    std::string id = a.text("id");
    co_return retry_transfer(id);
  });
  table.add("transfer_clear", [](Args&) -> Task<OrderedJson> {
    clear_transfers();
    co_return nullptr;
  });
}

}  // namespace ob
