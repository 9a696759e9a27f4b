// An in-memory remote Backend for the transfer tests: failures at chosen operations, held writes, concurrency count.
#pragma once

#include "fs/backend.h"
#include "fs/paths.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

namespace transfer_test {

// Holds a remote file system as a flat map from full path to node, guarded by one mutex, and
// answers the Backend operations from it. Most operations first look for a planned failure, and
// reads or writes may then wait at a gate before they touch the map. Tests fill it with add, steer
// it through the public fields, hold and release, and look at the result with node. The plain
// fields and the gate are not guarded by the mutex, so set them before starting the job that reads
// them.
class FakeBackend final : public ob::Backend {
 public:
  struct Node {
    bool dir = false;
    bool link = false;
    std::string content;
    std::optional<std::int64_t> modified;
  };
  static Node folder(bool link = false) { return Node{true, link, {}, {}}; }
  // Files get the same fixed time here as in write_from, so two fake files do not differ in age.
  static Node file(std::string content) { return Node{false, false, std::move(content), 1'000}; }

  // "op path" pairs that fail with "permission_denied".
  std::map<std::string, std::string> fail_on;
  // The counters are mutable because the Backend operations that change them are const.
  mutable std::atomic<int> active_writes{0};
  mutable std::atomic<int> most_writes{0};
  mutable std::atomic<int> reads_waiting{0};

  void add(const std::string& path, Node node) {
    std::lock_guard lock(m_);
    nodes_[path] = std::move(node);
  }
  std::optional<Node> node(const std::string& path) {
    std::lock_guard lock(m_);
    auto it = nodes_.find(path);
    if (it == nodes_.end()) return std::nullopt;
    return it->second;
  }
  // Writes (and reads, when hold_reads) wait until release().
  void hold() { gate_ = std::make_shared<ob::OneShot<bool>>(); }
  // Chooses the side that waits: when true, reads stop at the gate and writes pass it; when false,
  // it is the other way round.
  bool hold_reads = false;
  std::optional<std::uint64_t> limit;  // max_upload_bytes
  bool short_count = false;            // write_from answers one byte less than it wrote
  // Does nothing when hold() was never called. The gate is kept after closing, so later operations
  // still go through it.
  void release() {
    if (gate_) gate_->close();
  }

  ob::Task<std::string> home() const override { co_return "/"; }
  ob::Task<std::vector<ob::Entry>> list(std::string path) const override {
    check("list", path);
    std::vector<ob::Entry> out;
    std::lock_guard lock(m_);
    for (const auto& [p, n] : nodes_)
      if (p.starts_with(path + "/") && p.find('/', path.size() + 1) == std::string::npos) out.push_back(entry(p, n));
    ob::sort_entries(out);
    co_return out;
  }
  ob::Task<std::optional<ob::Entry>> stat(std::string path) const override {
    check("stat", path);
    std::lock_guard lock(m_);
    auto it = nodes_.find(path);
    if (it == nodes_.end()) co_return std::nullopt;
    co_return entry(it->first, it->second);
  }
  // Needs no parent folder and replaces a node that is already there.
  ob::Task<void> mkdir(std::string path) const override {
    check("mkdir", path);
    std::lock_guard lock(m_);
    nodes_[path] = Node{true, false, {}, {}};
    co_return;
  }
  // This and the two removals report success and leave the map as it is.
  ob::Task<void> rename(std::string, std::string) const override { co_return; }
  ob::Task<void> remove_file(std::string) const override { co_return; }
  ob::Task<void> remove_dir(std::string) const override { co_return; }
  ob::Task<std::uint64_t> read_into(std::string path, ob::ByteWriter& sink) const override {
    check("read_into", path);
    if (hold_reads && gate_) {
      // Counted before the wait, so a test can tell that a read has really reached the gate.
      ++reads_waiting;
      co_await gate_->get();
    }
    // A copy of the content, so the mutex is not held while the stream is copied.
    std::string content = node_content(path);
    ob::MemoryReader source(content);
    co_return co_await ob::copy_stream(source, sink);
  }
  ob::Task<std::uint64_t> write_from(std::string path, ob::ByteReader& source, std::uint64_t) const override {
    check("write_from", path);
    int now = ++active_writes;
    // Raises the peak without a lock. A failed exchange reloads seen, and the loop ends once the
    // new peak is stored or another write has recorded one at least as high.
    for (int seen = most_writes; now > seen && !most_writes.compare_exchange_weak(seen, now);) {
    }
    // Lowers the count on every way out, also when the source throws or the coroutine is destroyed
    // while it waits.
    struct Leave {
      std::atomic<int>& n;
      ~Leave() { --n; }
    } leave{active_writes};
    if (!hold_reads && gate_) co_await gate_->get();
    std::string got;
    std::vector<char> buf(4096);
    for (;;) {
      std::size_t n = co_await source.read(buf);
      if (n == 0) break;
      got.append(buf.data(), n);
    }
    // Locked only after the last co_await, because a coroutine may resume on another thread and a
    // mutex must be unlocked by the thread that locked it. The node appears once the source is
    // read to its end, so a broken copy leaves none.
    std::lock_guard lock(m_);
    nodes_[path] = Node{false, false, got, 1'000};
    co_return got.size() - (short_count ? 1 : 0);
  }
  std::optional<std::uint64_t> max_upload_bytes() const override { return limit; }

 private:
  static ob::Entry entry(const std::string& path, const Node& n) {
    ob::Entry e;
    e.name = ob::file_name(path);
    e.path = path;
    e.dir = n.dir;
    e.link = n.link;
    e.size = n.content.size();
    e.modified = n.modified;
    return e;
  }
  std::string node_content(const std::string& path) const {
    std::lock_guard lock(m_);
    auto it = nodes_.find(path);
    if (it == nodes_.end()) throw ob::AppError::make("not_found");
    return it->second.content;
  }
  // The key is the operation, a space and the path, such as "list /t/bad"; the value is the error
  // code that is thrown.
  void check(const std::string& op, const std::string& path) const {
    if (auto it = fail_on.find(op + " " + path); it != fail_on.end()) throw ob::AppError::make(it->second);
  }

  mutable std::mutex m_;
  mutable std::map<std::string, Node> nodes_;
  std::shared_ptr<ob::OneShot<bool>> gate_;
};

}  // namespace transfer_test
