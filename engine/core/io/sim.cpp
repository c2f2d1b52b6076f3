#include "engine/core/io/sim.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qorda_core::io {

namespace {
constexpr std::uint64_t kSector = 512;
// Largest simulated file: offsets beyond it fail like a real file system's
// "file too large".
constexpr std::uint64_t kMaxFileSize = std::uint64_t{1} << 36;

bool ops_match(SimOp set, SimOp op) {
  return (static_cast<std::uint8_t>(set) & static_cast<std::uint8_t>(op)) != 0;
}

CompletionError eio(const char* op) { return CompletionError::io_from_errno(EIO, op); }

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
}  // namespace

struct SimIO::FileState {
  struct Unsynced {
    bool truncate = false;
    std::uint64_t pos = 0;  // write position, or the truncate length
    std::vector<std::uint8_t> bytes;
  };
  std::vector<std::uint8_t> durable;
  std::vector<std::uint8_t> vol;
  std::vector<Unsynced> unsynced;
  std::uint64_t syncs = 0;
  std::uint64_t writes = 0;
};

struct SimIO::PendingOp {
  SimOp kind = SimOp::Read;
  const char* name = "";
  std::shared_ptr<FileState> file;
  std::uint64_t pos = 0;  // offset, or the truncate length
  std::vector<BufferRef> bufs;
  Completion c;
  Fate fate = Fate::Normal;
};

SimIO::SimIO(SimOptions opts) : opts_(opts), rng_(opts.seed) {}
SimIO::~SimIO() = default;

std::uint64_t SimIO::rand_below(std::uint64_t n) { return n == 0 ? 0 : rng_() % n; }

namespace {
double unit(std::mt19937_64& g) { return static_cast<double>(g() >> 11) * 0x1.0p-53; }
}  // namespace

std::int64_t SimIO::generate_random_number() {
  std::lock_guard lk(mu_);
  return static_cast<std::int64_t>(rng_());
}

void SimIO::fill_bytes(std::span<std::uint8_t> out) {
  std::lock_guard lk(mu_);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng_());
}

VResult<FileRef> SimIO::open_file(std::string_view path, OpenFlags flags, bool) {
  std::lock_guard lk(mu_);
  if (powered_off_) return ombry::err(VarloError::completion(eio("open")));
  auto it = files_.find(path);
  if (it == files_.end()) {
    if (!has_flag(flags, OpenFlags::Create))
      return ombry::err(VarloError::completion(CompletionError::io(IoErrorKind::NotFound, "open")));
    it = files_.emplace(std::string(path), std::make_shared<FileState>()).first;
  }
  return FileRef(
      std::make_shared<SimFile>(shared_from_this(), it->second, std::string(path), generation_));
}

VResult<void> SimIO::remove_file(std::string_view path) {
  std::lock_guard lk(mu_);
  if (powered_off_) return ombry::err(VarloError::completion(eio("remove_file")));
  auto it = files_.find(path);
  if (it == files_.end())
    return ombry::err(
        VarloError::completion(CompletionError::io(IoErrorKind::NotFound, "remove_file")));
  files_.erase(it);
  return {};
}

std::optional<SimIO::Fate> SimIO::decide(const std::string& path, SimOp op) {
  std::optional<SimFault> fired;
  for (auto& [rule, seen] : rules_) {
    if (!ops_match(rule.ops, op) || !ends_with(path, rule.path_suffix)) continue;
    ++seen;
    if (fired || seen <= rule.skip) continue;
    if (rule.times == 0 || seen <= rule.skip + rule.times) fired = rule.fault;
  }
  if (!fired) {
    if (opts_.eio_rate > 0 && unit(rng_) < opts_.eio_rate)
      fired = SimFault::Eio;
    else if (op == SimOp::Read && opts_.short_read_rate > 0 && unit(rng_) < opts_.short_read_rate)
      fired = SimFault::ShortRead;
    else if (op == SimOp::Write && opts_.short_write_rate > 0 &&
             unit(rng_) < opts_.short_write_rate)
      fired = SimFault::ShortWrite;
  }
  if (!fired) return Fate::Normal;
  switch (*fired) {
    case SimFault::Eio:
      return Fate::Eio;
    case SimFault::EioSync:
      return std::nullopt;
    case SimFault::ShortRead:
      return op == SimOp::Read ? Fate::ShortRead : Fate::Normal;
    case SimFault::ShortWrite:
      return op == SimOp::Write ? Fate::ShortWrite : Fate::Normal;
  }
  return Fate::Normal;
}

CompletionResult SimIO::execute(PendingOp& op) {
  if (powered_off_ || op.fate == Fate::Eio) return ombry::err(eio(op.name));
  FileState& f = *op.file;
  bool mutating = false;
  std::int32_t result = 0;
  switch (op.kind) {
    case SimOp::Read: {
      auto out = op.c.read_buffer()->as_mut_slice();
      std::uint64_t avail = op.pos >= f.vol.size() ? 0 : f.vol.size() - op.pos;
      std::uint64_t n = std::min<std::uint64_t>(out.size(), avail);
      if (op.fate == Fate::ShortRead && n > 0) n = rand_below(n);
      if (n > 0) std::memcpy(out.data(), f.vol.data() + op.pos, n);
      result = static_cast<std::int32_t>(n);
      break;
    }
    case SimOp::Write: {
      std::vector<std::uint8_t> bytes;
      for (const auto& b : op.bufs) bytes.insert(bytes.end(), b->data(), b->data() + b->len());
      if (op.pos > kMaxFileSize || bytes.size() > kMaxFileSize - op.pos)
        return ombry::err(CompletionError::io_from_errno(EFBIG, op.name));
      if (op.fate == Fate::ShortWrite && !bytes.empty()) bytes.resize(rand_below(bytes.size()));
      if (!bytes.empty()) {
        if (f.vol.size() < op.pos + bytes.size()) f.vol.resize(op.pos + bytes.size());
        std::memcpy(f.vol.data() + op.pos, bytes.data(), bytes.size());
      }
      result = static_cast<std::int32_t>(bytes.size());
      f.unsynced.push_back({false, op.pos, std::move(bytes)});
      ++f.writes;
      mutating = true;
      break;
    }
    case SimOp::Sync:
      f.durable = f.vol;
      f.unsynced.clear();
      ++f.syncs;
      mutating = true;
      break;
    case SimOp::Truncate:
      if (op.pos > kMaxFileSize) return ombry::err(CompletionError::io_from_errno(EFBIG, op.name));
      f.vol.resize(op.pos);
      f.unsynced.push_back({true, op.pos, {}});
      mutating = true;
      break;
    case SimOp::Any:
      break;
  }
  if (mutating) {
    ++mutating_;
    if (crash_countdown_ && --*crash_countdown_ == 0) {
      crash_countdown_.reset();
      powered_off_ = true;
    }
  }
  return result;
}

VResult<Completion> SimIO::submit(SimFile& file, PendingOp op) {
  if (op.c.is_null()) fatal("completion inner should be initialized");
  CompletionResult result(0);
  {
    std::lock_guard lk(mu_);
    if (file.generation_ != generation_) return ombry::err(VarloError::completion(eio(op.name)));
    auto fate = decide(file.path_, op.kind);
    if (!fate) return ombry::err(VarloError::completion(eio(op.name)));
    op.fate = *fate;
    op.file = file.state_;
    if (opts_.defer) {
      Completion c = op.c;
      pending_.push_back(std::make_shared<PendingOp>(std::move(op)));
      return c;
    }
    result = execute(op);
  }
  op.c.callback(std::move(result));
  return std::move(op.c);
}

VResult<void> SimIO::step() {
  std::size_t budget;
  {
    std::lock_guard lk(mu_);
    budget = pending_.size();
    if (opts_.ops_per_step != 0) budget = std::min<std::size_t>(budget, opts_.ops_per_step);
  }
  for (std::size_t i = 0; i < budget; ++i) {
    std::shared_ptr<PendingOp> op;
    CompletionResult result(0);
    {
      std::lock_guard lk(mu_);
      if (pending_.empty()) break;
      std::size_t k = rand_below(pending_.size());
      op = pending_[k];
      pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(k));
      result = execute(*op);
    }
    op->c.callback(std::move(result));
  }
  return {};
}

VResult<void> SimIO::cancel(std::span<const Completion> completions) {
  {
    std::lock_guard lk(mu_);
    std::erase_if(pending_, [&](const std::shared_ptr<PendingOp>& op) {
      return std::find(completions.begin(), completions.end(), op->c) != completions.end();
    });
  }
  return IO::cancel(completions);
}

namespace {
VarloError stuck() {
  return VarloError::internal(
      "waiting for a completion that no pending simulated operation will finish");
}
}  // namespace

VResult<void> SimIO::wait_for_completion(Completion c) {
  while (!c.finished()) {
    if (pending() == 0) return ombry::err(stuck());
    TRY(step());
  }
  if (auto e = c.get_error()) return ombry::err(VarloError::completion(*e));
  return {};
}

VResult<void> SimIO::drain_completions(std::span<const Completion> completions) {
  for (const auto& c : completions) {
    while (!c.finished()) {
      if (pending() == 0) return ombry::err(stuck());
      TRY(step());
    }
  }
  return {};
}

void SimIO::add_fault(SimFaultRule rule) {
  std::lock_guard lk(mu_);
  rules_.emplace_back(std::move(rule), 0);
}

void SimIO::clear_faults() {
  std::lock_guard lk(mu_);
  rules_.clear();
}

void SimIO::crash_after(std::uint64_t n) {
  std::lock_guard lk(mu_);
  if (n == 0)
    powered_off_ = true;
  else
    crash_countdown_ = n;
}

bool SimIO::powered_off() const {
  std::lock_guard lk(mu_);
  return powered_off_;
}

void SimIO::crash() {
  std::deque<std::shared_ptr<PendingOp>> dropped;
  {
    std::lock_guard lk(mu_);
    for (auto& [path, f] : files_) {
      std::vector<std::uint8_t> img = f->durable;
      for (const auto& u : f->unsynced) {
        if (u.truncate) {
          if (unit(rng_) < opts_.survive_rate) img.resize(u.pos);
          continue;
        }
        // Each 512-byte sector of the write (aligned to file offsets) lands
        // or not on its own.
        const std::uint64_t end = u.pos + u.bytes.size();
        for (std::uint64_t s = u.pos / kSector * kSector; s < end; s += kSector) {
          const std::uint64_t a = std::max(s, u.pos), b = std::min(s + kSector, end);
          if (unit(rng_) >= opts_.survive_rate) continue;
          if (img.size() < b) img.resize(b);
          std::memcpy(img.data() + a, u.bytes.data() + (a - u.pos), b - a);
        }
      }
      f->durable = img;
      f->vol = std::move(img);
      f->unsynced.clear();
    }
    // Files made before the crash stay reachable through their paths;
    // handles opened before it are dead.
    for (auto& [path, f] : files_) {
      auto fresh = std::make_shared<FileState>();
      fresh->durable = f->durable;
      fresh->vol = f->vol;
      fresh->syncs = f->syncs;
      fresh->writes = f->writes;
      f = std::move(fresh);
    }
    ++generation_;
    powered_off_ = false;
    crash_countdown_.reset();
    dropped.swap(pending_);
  }
  for (auto& op : dropped) op->c.error(eio(op->name));
}

std::uint64_t SimIO::mutating_ops() const {
  std::lock_guard lk(mu_);
  return mutating_;
}

std::size_t SimIO::pending() const {
  std::lock_guard lk(mu_);
  return pending_.size();
}

bool SimIO::exists(std::string_view path) const {
  std::lock_guard lk(mu_);
  return files_.find(path) != files_.end();
}

std::optional<std::vector<std::uint8_t>> SimIO::volatile_image(std::string_view path) const {
  std::lock_guard lk(mu_);
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  return it->second->vol;
}

std::optional<std::vector<std::uint8_t>> SimIO::durable_image(std::string_view path) const {
  std::lock_guard lk(mu_);
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  return it->second->durable;
}

void SimIO::set_file(std::string_view path, std::vector<std::uint8_t> bytes) {
  std::lock_guard lk(mu_);
  auto& f = files_[std::string(path)];
  if (!f) f = std::make_shared<FileState>();
  f->durable = bytes;
  f->vol = std::move(bytes);
  f->unsynced.clear();
}

std::uint64_t SimIO::sync_count(std::string_view path) const {
  std::lock_guard lk(mu_);
  auto it = files_.find(path);
  return it == files_.end() ? 0 : it->second->syncs;
}

std::uint64_t SimIO::write_count(std::string_view path) const {
  std::lock_guard lk(mu_);
  auto it = files_.find(path);
  return it == files_.end() ? 0 : it->second->writes;
}

// ---- SimFile ----

VResult<Completion> SimFile::pread(std::uint64_t pos, Completion c) {
  (void)c.read_buffer();  // a Read completion, or a programming error
  return io_->submit(*this, SimIO::PendingOp{SimOp::Read, "pread", nullptr, pos, {}, std::move(c)});
}

VResult<Completion> SimFile::pwrite(std::uint64_t pos, BufferRef buf, Completion c) {
  std::vector<BufferRef> bufs;
  bufs.push_back(std::move(buf));
  return io_->submit(
      *this, SimIO::PendingOp{SimOp::Write, "pwrite", nullptr, pos, std::move(bufs), std::move(c)});
}

VResult<Completion> SimFile::pwritev(std::uint64_t pos, std::vector<BufferRef> bufs, Completion c) {
  return io_->submit(*this, SimIO::PendingOp{SimOp::Write, "pwritev", nullptr, pos, std::move(bufs),
                                             std::move(c)});
}

VResult<Completion> SimFile::sync(Completion c, std::uint8_t) {
  return io_->submit(*this, SimIO::PendingOp{SimOp::Sync, "sync", nullptr, 0, {}, std::move(c)});
}

VResult<Completion> SimFile::truncate(std::uint64_t len, Completion c) {
  return io_->submit(*this,
                     SimIO::PendingOp{SimOp::Truncate, "truncate", nullptr, len, {}, std::move(c)});
}

VResult<std::uint64_t> SimFile::size() {
  std::lock_guard lk(io_->mu_);
  if (generation_ != io_->generation_ || io_->powered_off_)
    return ombry::err(VarloError::completion(eio("metadata")));
  return static_cast<std::uint64_t>(state_->vol.size());
}

}  // namespace qorda_core::io
