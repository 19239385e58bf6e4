#include "filters/device_list.h"

#include <algorithm>
#include <unordered_set>

#include "failure.h"
#include "text.h"

namespace {

// One of the five members a device line needs, as last seen in the device
// (of duplicate keys the last counts).
struct member {
  member(const char* k, bool needs_text) : key(k), needs_text(needs_text) {}
  const char* key;
  bool needs_text;
  enum class seen { absent, text, other } state = seen::absent;
  std::string text;
  bool truthy = false;
};

class device_list_handler : public json_handler {
 public:
  void null() override { scalar(false); }
  void boolean(bool v) override { scalar(v); }
  void number(std::string_view text) override {
    scalar(depth_ == 2 && current_ == &sound() && number_truthy(text));
  }
  void string(const std::string& text) override {
    if (depth_ == 2 && current_ && current_->needs_text) {
      current_->state = member::seen::text;
      current_->text.assign(text);  // keeps its capacity from device to device
      // A name with a line break must not forge a device line of its own.
      make_one_line(current_->text);
      return;
    }
    scalar(!text.empty());
  }
  void key(const std::string& text) override {
    mark_inner();
    if (depth_ == 2) current_ = member_named(text);
  }
  void start_object() override { open(true); }
  void start_array() override { open(false); }
  void end_object() override { close(); }
  void end_array() override { close(); }

  // After the whole input has been read.
  device_lines result() {
    if (fatal_) throw failure(*fatal_);
    device_lines out;
    out.owners_line = "OWNERS:";
    for (size_t i = 0; i < owners_.size(); ++i) {
      if (i) out.owners_line += '|';
      out.owners_line += *owners_[i];
    }
    out.owners_line += '\n';
    out.blocks = std::move(blocks_);
    out.stopped = std::move(stopped_);
    return out;
  }

 private:
  member& sound() { return members_[4]; }

  member* member_named(const std::string& k) {
    for (auto& m : members_)
      if (k == m.key) return &m;
    return nullptr;
  }

  // Anything below a member's value makes that container non-empty.
  void mark_inner() {
    if (depth_ >= 3 && current_) current_->truthy = true;
  }

  void scalar(bool truth) {
    mark_inner();
    if (depth_ == 0) {
      fail_all("Eingabe ist keine Geräteliste");
    } else if (depth_ == 1) {
      ++index_;
      fail_all("Eintrag " + std::to_string(index_) + " ist kein Objekt");
    } else if (depth_ == 2 && current_) {
      current_->state = member::seen::other;
      current_->truthy = truth;
    }
  }

  void open(bool is_object) {
    mark_inner();
    if (depth_ == 0) {
      if (is_object) fail_all("Eingabe ist keine Geräteliste");
    } else if (depth_ == 1) {
      ++index_;
      current_ = nullptr;
      if (is_object)
        for (auto& m : members_) m.state = member::seen::absent;
      else
        fail_all("Eintrag " + std::to_string(index_) + " ist kein Objekt");
    } else if (depth_ == 2 && current_) {
      current_->state = member::seen::other;
      current_->truthy = false;  // until something turns up inside
    }
    ++depth_;
  }

  void close() {
    --depth_;
    // Back in the list: a device ends. (An element that was an array has
    // already failed the whole list.)
    if (depth_ == 1 && !fatal_) finish_device();
  }

  void finish_device() {
    const member& owner = members_[0];
    if (owner.state != member::seen::text) {
      fail_all(problem(owner));
      return;
    }
    if (auto [it, fresh] = owner_set_.insert(owner.text); fresh) owners_.push_back(&*it);
    if (stopped_) return;
    for (const auto& m : members_) {
      if (m.state == member::seen::absent || (m.needs_text && m.state != member::seen::text)) {
        stopped_ = problem(m);
        return;
      }
    }
    line_.clear();
    for (int i = 0; i < 4; ++i) {
      line_ += members_[i].text;
      line_ += ':';
    }
    line_ += sound().truthy ? "yes\n" : "no\n";
    append_line();
  }

  // In blocks, so that a long list never needs one large reallocation;
  // they grow from small for a short list to 1 MiB for a long one.
  void append_line() {
    if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < line_.size()) {
      size_t size =
          blocks_.empty() ? 4096 : std::min<size_t>(1 << 20, blocks_.back().capacity() * 2);
      blocks_.emplace_back();
      blocks_.back().reserve(std::max(size, line_.size()));
    }
    blocks_.back() += line_;
  }

  std::string problem(const member& m) const {
    std::string where = "Eintrag " + std::to_string(index_);
    if (m.state == member::seen::absent) return where + " hat kein Feld \"" + m.key + "\"";
    return where + ": Feld \"" + m.key + "\" ist kein Text";
  }

  // The rest is still read: input that is not JSON at all is told as such.
  void fail_all(std::string why) {
    if (!fatal_) fatal_ = std::move(why);
  }

  member members_[5] = {
      {"owner", true}, {"name", true}, {"id", true}, {"model", true}, {"canPlaySound", false}};
  member* current_ = nullptr;  // the member whose value is being read
  int depth_ = 0;              // containers open
  size_t index_ = 0;           // 1-based number of the current element
  std::optional<std::string> fatal_;
  std::optional<std::string> stopped_;
  std::unordered_set<std::string> owner_set_;  // nodes stay put: owners_ points into them
  std::vector<const std::string*> owners_;     // in order of first appearance
  std::vector<std::string> blocks_;
  std::string line_;
};

}  // namespace

device_lines read_device_list(const byte_reader& read, size_t buffer_size) {
  device_list_handler handler;
  scan_json(read, handler, buffer_size);
  return handler.result();
}
