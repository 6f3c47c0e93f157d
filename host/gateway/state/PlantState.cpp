#include "host/gateway/state/PlantState.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

namespace qz::gateway {

namespace {

std::string Errno() {
  return std::strerror(errno);
}

// The file's text, or nothing when it does not exist or cannot be read.
std::optional<std::string> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

PlantState::PlantState(std::string base) : statePath_(base + ".state"), lockPath_(base + ".lock") {
  lockFd_ = ::open(lockPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (lockFd_ < 0) {
    problem_ = fmt::format("cannot create the lock file {}: {}", lockPath_, Errno());
  } else if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    std::string holder = ReadAll(lockPath_).value_or("");
    while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) holder.pop_back();
    ::close(lockFd_);
    lockFd_ = -1;
    if (error == EWOULDBLOCK) {
      throw PlantBusy(
          fmt::format("{} is held by process {}: another gateway serves this plant (its store {})",
                      lockPath_, holder.empty() ? "(unknown)" : holder, base));
    }
    problem_ = fmt::format("cannot lock {}: {}", lockPath_, std::strerror(error));
  } else {
    const std::string pid = fmt::format("{}\n", ::getpid());
    if (::ftruncate(lockFd_, 0) != 0 || !WriteAll(lockFd_, pid)) {
      problem_ = fmt::format("cannot write {}: {}", lockPath_, Errno());
    }
  }
  if (const auto text = ReadAll(statePath_)) {
    const nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
    if (j.is_object()) {
      if (const auto id = j.find("client_id"); id != j.end() && id->is_string()) {
        clientId_ = id->get<std::string>();
      }
      if (const auto bd = j.find("bd_seq"); bd != j.end() && bd->is_number_unsigned()) {
        bdSeq_ = bd->get<std::uint64_t>() % 256;
      }
      if (const auto seqs = j.find("seq"); seqs != j.end() && seqs->is_object()) {
        for (const auto& [device, seq] : seqs->items()) {
          if (seq.is_number_unsigned()) saved_[device] = seq.get<std::uint64_t>();
        }
      }
    }
  }
  // Written now, so that a state that cannot be kept is told at the start.
  const std::lock_guard lock(mutex_);
  if (problem_.empty()) (void)save();
}

PlantState::~PlantState() {
  close();
  if (lockFd_ >= 0) ::close(lockFd_);  // releases the lock
}

std::string PlantState::problem() const {
  const std::lock_guard lock(mutex_);
  return problem_;
}

std::optional<std::uint64_t> PlantState::last(const std::string& device) const {
  const std::lock_guard lock(mutex_);
  std::optional<std::uint64_t> last;
  if (const auto at = saved_.find(device); at != saved_.end()) last = at->second;
  if (const auto at = given_.find(device); at != given_.end()) {
    last = std::max(last.value_or(0), at->second);
  }
  return last;
}

void PlantState::given(const std::string& device, std::uint64_t seq, bool durable) {
  const std::lock_guard lock(mutex_);
  std::uint64_t& given = given_[device];
  given = std::max(given, seq);
  if (durable) return;
  std::uint64_t& saved = saved_[device];
  if (seq <= saved) return;
  saved = seq + kReserve - 1;
  (void)save();
}

void PlantState::close() {
  const std::lock_guard lock(mutex_);
  bool changed = false;
  for (const auto& [device, seq] : given_) {
    std::uint64_t& saved = saved_[device];
    if (saved != seq) changed = true;
    saved = seq;
  }
  if (changed) (void)save();
}

std::string PlantState::clientId(const std::string& prefix, const std::string& fallback) {
  const std::lock_guard lock(mutex_);
  if (!clientId_.empty()) return clientId_;
  std::random_device random;
  const auto draw = (static_cast<std::uint64_t>(random()) << 32U) ^ random();
  clientId_ = fmt::format("{}-{:08x}", prefix, draw & 0xffffffffU);
  if (!save()) clientId_ = fallback;
  return clientId_;
}

std::uint64_t PlantState::nextBdSeq() {
  const std::lock_guard lock(mutex_);
  const std::uint64_t next = bdSeq_.value_or(0);
  bdSeq_ = (next + 1) % 256;
  (void)save();
  return next;
}

bool PlantState::save() {
  nlohmann::json j = nlohmann::json::object();
  if (!clientId_.empty()) j["client_id"] = clientId_;
  if (bdSeq_) j["bd_seq"] = *bdSeq_;
  j["seq"] = nlohmann::json::object();
  for (const auto& [device, seq] : saved_) j["seq"][device] = seq;
  const std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  const std::string temporary = statePath_ + ".new";
  std::string why;
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    why = "cannot create " + temporary + ": " + Errno();
  } else {
    if (!WriteAll(fd, text) || ::fsync(fd) != 0) why = "cannot write " + temporary + ": " + Errno();
    ::close(fd);
    if (why.empty() && ::rename(temporary.c_str(), statePath_.c_str()) != 0) {
      why = "cannot replace " + statePath_ + ": " + Errno();
    }
    if (!why.empty()) (void)::unlink(temporary.c_str());
  }
  if (why.empty()) {
    // The rename made durable: the folder synced.
    const std::string folder = std::filesystem::path(statePath_).parent_path().string();
    const int dir =
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      (void)::fsync(dir);
      ::close(dir);
    }
  }
  problem_ = why;
  return why.empty();
}

std::optional<std::string> PlantState::KeptClientId(const std::string& base) {
  const auto text = ReadAll(base + ".state");
  if (!text) return std::nullopt;
  const nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  const auto id = j.find("client_id");
  if (id == j.end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

std::string StateWarning(const PlantState& state) {
  const std::string problem = state.problem();
  if (problem.empty()) return {};
  return fmt::format(
      "WARNING: no plant state can be kept ({}): after a restart a device's seq may repeat or "
      "go back, Sparkplug B's bdSeq starts again, and a second gateway of this plant is not "
      "refused",
      problem);
}

}  // namespace qz::gateway
