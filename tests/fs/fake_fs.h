// An in-memory Backend that records every call, for the command tests.
#pragma once

#include "fs/backend.h"
#include "fs/paths.h"

#include <map>
#include <mutex>
#include <set>

namespace fs_test {

// Answers list, stat and read_into from a map of paths, while the changing operations are only
// recorded and leave that map as it was. Apart from home(), each operation first passes through
// step(), which notes "op arg" and then throws if that exact text is in fail_on, so failed
// attempts appear in the record too. The mutex covers the record alone; nodes, fail_on and
// tree_step have to be set up while no command is running.
class FakeFs final : public ob::Backend {
 public:
  struct Node {
    bool dir = false;
    bool link = false;
    std::string content;
    std::optional<std::int64_t> modified;
    std::optional<std::uint64_t> reported_size;  // what stat says instead of the content's length
  };

  bool tree_step = false;             // remove_tree removes everything itself
  std::set<std::string> fail_on;      // "op path" pairs that fail with "permission_denied"
  std::map<std::string, Node> nodes;  // path -> node; children listed in key order

  // Replaces a node already stored under the path. Parents aren't created: after adding "/d/a",
  // stat("/d") still finds nothing, although list("/d") shows a.
  void add(std::string path, Node node) { nodes[std::move(path)] = std::move(node); }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::uint64_t bytes_served() const { return served_; }

  ob::Task<std::string> home() const override { co_return "/"; }
  ob::Task<std::vector<ob::Entry>> list(std::string path) const override {
    step("list", path);
    std::vector<ob::Entry> out;
    // Takes direct children only: the path must continue with a slash and contain no further one.
    // Listing "/d" yields "/d/a" but not "/d/a/x". An unknown folder gives an empty list, not an
    // error.
    for (const auto& [p, n] : nodes)
      if (p.size() > path.size() && p.starts_with(path + "/") && p.find('/', path.size() + 1) == std::string::npos)
        out.push_back(entry(p, n));
    ob::sort_entries(out);
    co_return out;
  }
  ob::Task<std::optional<ob::Entry>> stat(std::string path) const override {
    step("stat", path);
    auto it = nodes.find(path);
    if (it == nodes.end()) co_return std::nullopt;
    co_return entry(it->first, it->second);
  }
  ob::Task<void> mkdir(std::string path) const override { co_return step("mkdir", path); }
  ob::Task<void> rename(std::string from, std::string to) const override { co_return step("rename", from + " " + to); }
  ob::Task<void> remove_file(std::string path) const override { co_return step("remove_file", path); }
  ob::Task<void> remove_dir(std::string path) const override { co_return step("remove_dir", path); }
  ob::Task<void> chmod(std::string path, std::uint32_t mode) const override {
    co_return step("chmod", path + " " + std::to_string(mode));
  }
  ob::Task<std::uint64_t> read_into(std::string path, ob::ByteWriter& sink) const override {
    step("read_into", path);
    // An unknown path throws std::out_of_range here rather than an AppError, so add the node
    // first. The source only views the node's content, which must stay in place during the copy.
    Counting source(nodes.at(path).content, served_);
    co_return co_await ob::copy_stream(source, sink);
  }
  // The source isn't read; only the announced size is recorded.
  ob::Task<std::uint64_t> write_from(std::string path, ob::ByteReader&, std::uint64_t size) const override {
    step("write_from", path + " " + std::to_string(size));
    co_return 0;
  }
  ob::Task<bool> remove_tree(std::string path) const override {
    // Answering false tells the caller that nothing was removed and that it must walk the tree
    // itself.
    step("remove_tree", path);
    co_return tree_step;
  }

 private:
  class Counting final : public ob::ByteReader {
   public:
    Counting(std::string_view bytes, std::uint64_t& served) : rest_(bytes), served_(served) {}
    ob::Task<std::size_t> read(std::span<char> buf) override {
      // At the end of the content this is 0, which ends the copy.
      std::size_t n = std::min(buf.size(), rest_.size());
      std::copy_n(rest_.data(), n, buf.data());
      rest_.remove_prefix(n);
      served_ += n;
      co_return n;
    }

   private:
    std::string_view rest_;
    std::uint64_t& served_;
  };

  static ob::Entry entry(const std::string& path, const Node& n) {
    ob::Entry e;
    e.name = ob::file_name(path);
    e.path = path;
    e.dir = n.dir;
    e.link = n.link;
    e.size = n.reported_size ? *n.reported_size : n.content.size();
    e.modified = n.modified;
    return e;
  }

  void step(const std::string& op, const std::string& arg) const {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(op + " " + arg);
    }
    if (fail_on.count(op + " " + arg)) throw ob::AppError::make("permission_denied");
  }

  mutable std::mutex mutex_;
  mutable std::vector<std::string> calls_;
  mutable std::uint64_t served_ = 0;
};

}  // namespace fs_test
