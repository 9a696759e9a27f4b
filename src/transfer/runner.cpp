// The job's task: examines the source, settles the target name, then copies one file or walks a tree.
#include "transfer/job.h"

#include "core/text.h"
#include "fs/local_commit.h"
#include "fs/paths.h"

#include <set>
#include <utility>

namespace ob {

namespace {

using namespace asio::experimental::awaitable_operators;

// The walk stays at most this many files ahead of the copies.
constexpr std::size_t walk_queue = 512;
// An empty item tells one worker that the walk has ended.
using WalkChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<CopyItem>)>;

struct JobContext {
  std::shared_ptr<TransferJob> job;
  std::shared_ptr<Backend> source;
  std::shared_ptr<Backend> target;
  Entry source_entry;
  std::string target_path;
  Conflict rule = Conflict::overwrite;
};

// "{stem} ({n}){ext}" for the first n from 2 to 999 that is free.
Task<std::string> free_target(const Backend& target, const std::string& dir, const std::string& name) {
  std::size_t dot = name.rfind('.');
  bool has_ext = dot != std::string::npos && dot != 0;
  std::string stem = has_ext ? name.substr(0, dot) : name;
  std::string ext = has_ext ? name.substr(dot) : std::string();
  for (int n = 2; n <= 999; ++n) {
    std::string path = target.join(dir, stem + " (" + std::to_string(n) + ")" + ext);
    if (!co_await target.stat(path)) co_return path;
  }
  throw AppError::make("already_exists");
}

Task<void> send_item(WalkChannel& channel, std::optional<CopyItem> item) {
  co_await channel.async_send(boost::system::error_code{}, std::move(item), asio::use_awaitable);
}

Task<void> walk_tree(JobContext& ctx, WalkChannel& channel) {
  TransferJob& job = *ctx.job;
  const Backend& target = *ctx.target;
  std::vector<std::pair<std::string, std::string>> stack{{ctx.source_entry.path, ctx.target_path}};
  while (!stack.empty()) {
    auto [source_dir, target_dir] = std::move(stack.back());
    stack.pop_back();
    std::optional<Entry> existing = co_await target.stat(target_dir);
    if (existing && !existing->dir) throw AppError::with_source("already_exists", target_dir);
    if (!existing) co_await target.mkdir(target_dir);

    std::vector<Entry> entries;
    std::optional<AppError> list_error;
    try {
      entries = co_await ctx.source->list_with_unusable(source_dir);
    } catch (const AppError& e) {
      if (job.cancel.fired()) throw;
      list_error = e;
    }
    if (list_error) {
      add_failure(job, source_dir, *list_error);
      continue;
    }
    // Two listed names may stand for one (a server that lists names it cannot spell): the second never
    // replaces the first.
    std::set<std::string> taken;
    for (Entry& entry : entries) {
      if (entry.dir && entry.link) {
        count_skipped_link(job);
        continue;
      }
      if (entry.path.empty() || !is_valid_name(entry.name)) {
        add_failure(job, join_path(source_dir, entry.name), AppError::invalid_name(entry.name));
        continue;
      }
      std::string child = target.join(target_dir, entry.name);
      if (!taken.insert(child).second) {
        add_failure(job, entry.path, AppError::with_source("already_exists", "Another item is copied to " + child));
        continue;
      }
      if (entry.dir) {
        stack.emplace_back(entry.path, std::move(child));
        continue;
      }
      count_found(job, entry.size);
      co_await send_item(channel, CopyItem{std::move(entry), std::move(child)});
    }
  }
}

// A walk error ends the job only after the files queued before it have been copied.
Task<std::optional<AppError>> walk_and_close(JobContext& ctx, WalkChannel& channel, int workers) {
  std::optional<AppError> outcome;
  try {
    co_await walk_tree(ctx, channel);
  } catch (const AppError& e) {
    if (ctx.job->cancel.fired()) throw;
    outcome = e;
  }
  for (int i = 0; i < workers; ++i) co_await send_item(channel, std::nullopt);
  co_return outcome;
}

Task<void> file_worker(JobContext& ctx, WalkChannel& channel) {
  for (;;) {
    std::optional<CopyItem> item = co_await channel.async_receive(asio::use_awaitable);
    if (!item) co_return;
    try {
      co_await copy_file(*ctx.job, *ctx.source, *ctx.target, *item, ctx.rule);
    } catch (const AppError& e) {
      if (ctx.job->cancel.fired()) throw;
      add_failure(*ctx.job, item->source.path, e);
    }
  }
}

// Eight workers let small files overlap their back-end waits; the copy slots bound the real parallelism. A target
// that finishes a file without its slot frees the slot before the file's last waits: more workers keep the slots busy
// meanwhile, for a local target as many as one flush takes files, for a remote one eight (each may still hold a few
// MiB of unanswered writes).
int worker_count(const Backend& target) {
  if (!target.finishes_without_slot()) return 8;
  return target.is_local() ? 8 + static_cast<int>(commit_batch) : 16;
}

Task<void> collect_workers(JobContext& ctx, WalkChannel& channel, int workers) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<decltype(asio::co_spawn(ex, file_worker(ctx, channel), asio::deferred))> ops;
  ops.reserve(static_cast<std::size_t>(workers));
  for (int i = 0; i < workers; ++i) ops.push_back(asio::co_spawn(ex, file_worker(ctx, channel), asio::deferred));
  auto [order, errors] = co_await asio::experimental::make_parallel_group(std::move(ops))
                             .async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
  for (std::size_t i : order)
    if (errors[i]) std::rethrow_exception(errors[i]);
}

Task<void> transfer_body(JobContext& ctx) {
  TransferJob& job = *ctx.job;
  const Request& request = job.request;
  std::optional<Entry> found = co_await ctx.source->stat(request.path);
  if (!found) throw AppError::make("not_found");
  ctx.source_entry = std::move(*found);

  // The source's own name on every target (a Linux name may hold all but "/" and NUL).
  std::string name = file_name(request.path);
  if (!is_valid_name(name)) throw AppError::invalid_name(name);
  std::string target = ctx.target->join(request.to_dir, name);
  if (request.conflict == Conflict::rename && co_await ctx.target->stat(target))
    target = co_await free_target(*ctx.target, request.to_dir, name);
  // After the rename: a folder copied into its own parent under a new name is fine. A file overwritten with
  // itself would be truncated by a back end that writes in place before it has been read.
  bool same_session = request.from_fs == request.to_fs;
  if (same_session && path_within(ctx.source_entry.path, target) &&
      (ctx.source_entry.dir || request.conflict == Conflict::overwrite))
    throw AppError::make("into_itself");

  start_job(job, ctx.source_entry.dir, ctx.source_entry.size, target);
  emit_job(job);
  ctx.target_path = target;
  ctx.rule = request.conflict == Conflict::rename ? Conflict::overwrite : request.conflict;

  if (!ctx.source_entry.dir) {
    co_await copy_file(job, *ctx.source, *ctx.target, CopyItem{ctx.source_entry, target}, ctx.rule);
    co_return;
  }
  int workers = worker_count(*ctx.target);
  WalkChannel channel(co_await asio::this_coro::executor, walk_queue);
  std::optional<AppError> walk_error =
      co_await (walk_and_close(ctx, channel, workers) && collect_workers(ctx, channel, workers));
  if (walk_error) throw *walk_error;
}

// The body's outcome as a value: "||" waits for the first operand that succeeds, so nothing may fail there.
Task<std::optional<AppError>> body_outcome(JobContext& ctx) {
  try {
    co_await transfer_body(ctx);
  } catch (const AppError& e) {
    co_return e;
  } catch (const std::exception& e) {
    co_return AppError::with_source("io", e);
  } catch (...) {
    co_return AppError::make("io");
  }
  co_return std::nullopt;
}

}  // namespace

Task<void> run_transfer(std::shared_ptr<TransferJob> job, std::shared_ptr<Backend> source,
                        std::shared_ptr<Backend> target) {
  JobContext ctx{job, std::move(source), std::move(target), {}, {}, Conflict::overwrite};
  std::optional<AppError> outcome;
  try {
    // The ticker never ends by itself; it is dropped with the body.
    auto ended = co_await ((job->cancel.wait() || body_outcome(ctx)) || progress_ticker(job));
    if (ended.index() == 0) outcome = AppError::make("cancelled");
    if (ended.index() == 1) outcome = std::get<1>(std::move(ended));
  } catch (const std::exception& e) {
    outcome = AppError::with_source("io", e);
  }
  finish_job(*job, outcome, job->request.path);
  emit_job(*job);
}

}  // namespace ob
