#include "vesk/store/vfill.h"

#include <algorithm>
#include <vector>

#include "platform/blocking_wait.h"
#include "platform/task_threads.h"
#include "vesk/verrors/verrors.h"
#include "ybase/yerror/yerror.h"

namespace vesk {

namespace {

using Clock = std::chrono::steady_clock;

// The chunk the fill moves from the target host to the disk at a time.
constexpr int64_t kFillChunk = 256 * 1024;

}  // namespace

VFill::VFill(const VStoreEnv& env, std::string name, VUpstreamFetch fetch, ybase::ylog::YLogAgent log)
    : env(env),
      name(std::move(name)),
      upstream(std::move(fetch.reader)),
      writer(std::move(fetch.writer)),
      tempName(writer->TempName()),
      total(fetch.total),
      bodyStart(fetch.bodyStart),
      validator(upstream->IfRangeValidator()),
      file(writer->ShareFile().value),
      log(std::move(log)),
      bodyStarted(Clock::now()),
      lastProgress(bodyStarted) {}

void VFill::Start(std::shared_ptr<VFillRegistry> registry) {
  {
    std::lock_guard lock(mu);
    started = true;
  }
  platform::RunDetached([self = shared_from_this(), registry = std::move(registry)] { self->run(registry); });
}

void VFill::run(const std::shared_ptr<VFillRegistry>& registry) {
  std::vector<char> buf(static_cast<size_t>(kFillChunk));
  bool complete = false;
  for (;;) {
    if (!keepGoing()) break;
    auto got = upstream->Read(buf.data(), kFillChunk);
    if (got.value > 0) {
      if (auto put = writer->Write(buf.data(), got.value); put.err) {
        log.ErrorPrint("write cache file error:%s\n", put.err);
        std::lock_guard lock(mu);
        written = 0;
        break;
      }
      std::lock_guard lock(mu);
      written += got.value;
      lastProgress = Clock::now();
      if (continuing && readers == 0) {
        continueDownBytes += got.value;
        env.reports->CountContinuedBytes(got.value);
        log.Print("recv continue download, bytes:%d\n", got.value);
      }
      progressed.notify_all();
    }
    if (got.err == platform::ErrEOF()) {
      complete = true;
      break;
    }
    if (got.err) {
      // A deadline of the continued download shows as a time-out; keepGoing
      // tells which limit it was.
      if (!(got.err.Is(platform::ErrTimedOut()) && !keepGoing())) {
        std::lock_guard lock(mu);
        log.Print("recv error:%s,continueDownBytes:%d\n", got.err, continueDownBytes);
      }
      break;
    }
  }
  {
    std::lock_guard lock(mu);
    if (complete && continuing && readers == 0) log.Print("recv ,io.EOF,continueDownBytes:%d\n", continueDownBytes);
  }
  if (!complete) {
    // Nothing new may follow a failed fill; its readers fetch the rest.
    registry->Remove(name, this);
    std::lock_guard lock(mu);
    state = State::kFailed;
    (void)writer->Close();  // deletes the incomplete file and says so
    progressed.notify_all();
  } else {
    // Outside the lock: readers take the last bytes meanwhile, through the
    // file they share, whatever its name.
    (void)writer->Close();  // publishes, or deletes and says why
    {
      std::lock_guard lock(mu);
      state = writer->PublishedName().empty() ? State::kFailed : State::kDone;
      progressed.notify_all();
    }
    registry->Remove(name, this);
  }
  (void)upstream->Close();  // ends the exchange; it has no error to give
}

bool VFill::keepGoing() {
  std::lock_guard lock(mu);
  if (readers > 0 || !(continuing || stopping)) {
    upstream->SetReadDeadline(Clock::time_point::max());
    return true;
  }
  if (stopping) return false;
  const auto now = Clock::now();
  if (now - lastProgress >= env.continueStallLimit) {
    log.Print("recv too slow, stop down\n");
    return false;
  }
  if (now - continueStarted >= env.continueTotalLimit) {
    log.Print("recv timeout,continueDownBytes:%d\n", continueDownBytes);
    return false;
  }
  upstream->SetReadDeadline(continueDeadline());
  return true;
}

Clock::time_point VFill::continueDeadline() const {
  return std::min(lastProgress + env.continueStallLimit, continueStarted + env.continueTotalLimit);
}

std::unique_ptr<VCacheFile> VFill::Follow(const ybase::yutil::ByteRange& range, const std::string& urls,
                                          const ybase::ylog::YLogAgent& readerLog) {
  const int64_t start = range.FirstByte(total);
  const int64_t end = std::min(range.Resolve(total).end, total);
  if (start < bodyStart || start >= end) return nullptr;
  std::lock_guard lock(mu);
  if (state == State::kFailed || !file.IsOpen()) return nullptr;
  if (started && state == State::kRunning && start > reachSoon()) return nullptr;
  // A reader back after the last one left: the fill goes on without the
  // limits of the continued download.
  if (readers++ == 0 && continuing) upstream->SetReadDeadline(Clock::time_point::max());
  return std::make_unique<VFillReader>(shared_from_this(), start, end, urls, readerLog);
}

int64_t VFill::reachSoon() const {
  const double elapsed = std::chrono::duration<double>(Clock::now() - bodyStarted).count();
  // Before a second of body the pace says nothing.
  const int64_t ahead =
      elapsed < 1.0 ? kFollowUnpacedBytes
                    : int64_t(double(written) / elapsed * std::chrono::duration<double>(kFollowReach).count());
  return bodyStart + written + ahead;
}

bool VFill::Ended() {
  std::lock_guard lock(mu);
  return state != State::kRunning;
}

VFill::Progress VFill::waitFor(int64_t offset, Clock::time_point deadline) {
  const auto ready = [&] { return written > offset || state != State::kRunning; };
  {
    std::lock_guard lock(mu);
    if (ready()) return {written - offset, state, false};
  }
  // Marked before the lock is taken: the mark takes the server's own lock.
  platform::BlockingWait wait;
  std::unique_lock lock(mu);
  if (!progressed.wait_until(lock, deadline, ready)) return {0, state, true};
  return {written - offset, state, false};
}

void VFill::leave(const ybase::ylog::YLogAgent& readerLog) {
  std::lock_guard lock(mu);
  --readers;
  if (readers > 0 || state != State::kRunning || continuing) return;
  // The fill may be waiting in a read for the target host: the new limits
  // apply to that read at once, not only to the next one.
  if (total - bodyStart - written >= kContinueMaxBytes) {
    stopping = true;
    upstream->SetReadDeadline(Clock::now());
    return;
  }
  readerLog.Print("start continue download\n");
  continuing = true;
  continueStarted = Clock::now();
  lastProgress = std::max(lastProgress, continueStarted);
  upstream->SetReadDeadline(continueDeadline());
}

VFillRegistry::Claim VFillRegistry::FindOrClaim(const std::string& name, const ybase::yutil::ByteRange& range,
                                                bool loopbackPeer) {
  std::unique_lock lock(mu);
  const auto it = fills.try_emplace(name).first;
  Fills& of = it->second;  // stays while `waiting` counts this caller
  if (of.starting > 0) {
    const uint64_t settledBefore = of.settled;
    ++of.waiting;
    changed.wait(lock, [&] { return of.starting == 0; });
    --of.waiting;
    if (of.downAtStart > settledBefore) {
      // The target host did not answer a start made while this caller
      // waited, and would keep it waiting as long again.
      Claim down{{}, false, false, of.down};
      eraseIfUnused(it);
      return down;
    }
  }
  Claim claim{of.running, false, false, {}};
  const bool covered = std::any_of(claim.running.begin(), claim.running.end(), [&](const auto& fill) {
    return fill->BodyStart() <= range.FirstByte(fill->Total());
  });
  if (!covered) {
    claim.atLimit = count >= maxFills || (!loopbackPeer && remoteCount >= maxFills / 2);
    claim.claimed = !claim.atLimit;
  }
  if (claim.claimed) {
    ++of.starting;
    ++count;
    if (!loopbackPeer) ++remoteCount;
  } else {
    eraseIfUnused(it);
  }
  return claim;
}

void VFillRegistry::Started(const std::string& name, std::shared_ptr<VFill> fill, bool loopbackPeer) {
  std::lock_guard lock(mu);
  if (!loopbackPeer) remoteRunning.insert(fill.get());
  Fills& of = fills[name];
  --of.starting;
  ++of.settled;
  of.running.push_back(std::move(fill));
  changed.notify_all();
}

void VFillRegistry::Abandon(const std::string& name, bool loopbackPeer, const platform::Error& upstreamDown) {
  std::lock_guard lock(mu);
  const auto it = fills.find(name);
  Fills& of = it->second;
  --of.starting;
  --count;
  if (!loopbackPeer) --remoteCount;
  ++of.settled;
  if (upstreamDown) {
    of.downAtStart = of.settled;
    of.down = upstreamDown;
  }
  eraseIfUnused(it);
  changed.notify_all();
}

void VFillRegistry::Remove(const std::string& name, const VFill* fill) {
  std::lock_guard lock(mu);
  auto it = fills.find(name);
  if (it == fills.end()) return;
  auto& running = it->second.running;
  const auto known = std::find_if(running.begin(), running.end(), [&](const auto& f) { return f.get() == fill; });
  if (known == running.end()) return;
  running.erase(known);
  --count;
  if (remoteRunning.erase(fill) > 0) --remoteCount;
  eraseIfUnused(it);
}

size_t VFillRegistry::Count() {
  std::lock_guard lock(mu);
  return count;
}

void VFillRegistry::eraseIfUnused(std::map<std::string, Fills>::iterator it) {
  const Fills& of = it->second;
  if (of.starting == 0 && of.waiting == 0 && of.running.empty()) fills.erase(it);
}

VFillReader::VFillReader(std::shared_ptr<VFill> fill, int64_t start, int64_t end, std::string urls,
                         ybase::ylog::YLogAgent log)
    : fill(std::move(fill)), pos(start), end(end), urls(std::move(urls)), log(std::move(log)) {}

VFillReader::~VFillReader() { (void)Close(); }

platform::Error VFillReader::Close() {
  if (closed) return {};
  closed = true;
  if (rest) (void)rest->Close();  // ends the exchange; it has no error to give
  fill->leave(log);
  return {};
}

VCacheFileIOCtrlResult VFillReader::IOCtrl(const std::string& op, const VCacheFileValue&) {
  if (op == VCF_OP_HIT_MODE) return {std::string("caching"), {}};
  if (op == VCF_OP_TOTAL_LENGTH) return {fill->total, {}};
  return {std::monostate(), verrors::NOT_SUPPORT};
}

platform::Result<int64_t> VFillReader::Read(char* buf, int64_t len) {
  if (pos >= end) return {0, platform::ErrEOF()};
  if (len <= 0) return {0, {}};
  len = std::min(len, end - pos);
  if (!rest) {
    const VFill::Progress progress = fill->waitFor(pos - fill->bodyStart, deadline);
    if (progress.timedOut) return {0, platform::Error::New("fill: read deadline passed", platform::ErrTimedOut())};
    if (progress.available > 0) {
      auto got = platform::ReadAt(fill->file.handle(), pos - fill->bodyStart, buf, std::min(len, progress.available));
      if (got.value > 0) {
        pos += got.value;
        return {got.value, {}};
      }
      if (got.err != platform::ErrEOF()) return {0, got.err};
      // Shorter than what was written to it: another process cut the file.
      log.ErrorPrint("fill file cut:%s\n", fill->tempName);
    } else if (progress.state == VFill::State::kDone) {
      return {0, platform::ErrEOF()};
    }
    if (platform::Error err = resume()) return {0, err};
  }
  auto got = rest->Read(buf, len);
  if (got.value > 0) pos += got.value;
  if (got.err == platform::ErrEOF() && pos < end) return {got.value, verrors::UNKOWN};  // cut short
  return got;
}

std::optional<FileWindow> VFillReader::LocalWindow() {
  if (rest) return std::nullopt;
  const int64_t offset = pos - fill->bodyStart;
  if (pos >= end) return FileWindow{fill->file.handle(), offset, 0};
  const VFill::Progress progress = fill->waitFor(offset, deadline);
  if (progress.timedOut || progress.available <= 0) return std::nullopt;
  // Only bytes the file still holds: Read fetches the rest of a file another
  // process cut.
  const auto size = fill->file.Size();
  if (size.err || size.value <= offset) return std::nullopt;
  return FileWindow{fill->file.handle(), offset, std::min({progress.available, end - pos, size.value - offset})};
}

platform::Error VFillReader::Advance(int64_t n) {
  if (n < 0 || n > end - pos) return ybase::yerror::INVALID_ARGS;
  pos += n;
  return {};
}

platform::Error VFillReader::resume() {
  log.Print("fill failed:%s, fetch rest from:%d\n", fill->tempName, pos);
  // Only the exact bytes of the version the answer began with may continue
  // it: without a validator the target host cannot be asked for them.
  if (fill->validator.empty()) {
    log.ErrorPrint("rest not fetched, no validator\n");
    return verrors::NOT_SUPPORT;
  }
  VCacheFileOptions options;
  options.urls = urls;
  options.range = ybase::yutil::ByteRange::FromPair(pos, end - 1);
  options.ifRange = fill->validator;
  auto fetched = CreateHttpCacheFile(fill->env, fill->env.targetHost + urls, options, log);
  if (fetched.err) return fetched.err;
  // A 200 is the resource as it is now, changed since the answer began.
  const std::string code = VCacheFileIOCtrlString(*fetched.value, VCF_OP_HTTP_CODE).value;
  const int64_t len = fetched.value->Len().value;
  const int64_t total = VCacheFileIOCtrlInt64(*fetched.value, VCF_OP_TOTAL_LENGTH).value;
  if (code != "206" || fetched.value->BodyStart() != pos || len != end - pos || total != fill->total) {
    (void)fetched.value->Close();  // as in Close
    log.ErrorPrint("rest not at range, code:%s, body %d+%d/%d\n", code, fetched.value->BodyStart(), len, total);
    return verrors::NOT_SUPPORT;
  }
  rest = std::move(fetched.value);
  rest->SetReadDeadline(deadline);
  return {};
}

void VFillReader::SetReadDeadline(std::chrono::steady_clock::time_point when) {
  deadline = when;
  if (rest) rest->SetReadDeadline(when);
}

platform::Result<int64_t> VFillReader::Seek(int64_t, int) { return {-1, verrors::NOT_SUPPORT}; }

platform::Result<int64_t> VFillReader::Write(const char*, int64_t) { return {-1, verrors::NOT_SUPPORT}; }

}  // namespace vesk
