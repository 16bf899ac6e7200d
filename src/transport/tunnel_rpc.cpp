// The cloud's requests on their way through the tunnel: a request is admitted when its bytes
// fit under the memory cap and a worker or a queue place is free, served by the handler, and
// answered; otherwise it is refused at once with "agent_busy".

#include "base/timefmt.h"
#include "transport/tunnel_core.h"

namespace vorta::transport {

namespace {

constexpr auto kBusyLogEvery = std::chrono::minutes(1);
// What an answer holds beside its body while it waits to go out (its record, headers, the
// write's own bookkeeping), so that many small answers count too.
constexpr std::size_t kAnswerOverhead = 1024;

std::string bytesText(std::size_t n) { return std::to_string(n) + " байт"; }

// One request with the bytes it holds.
struct PendingRPC {
  protocol::RPCRequest req;
  ByteBudget::Lease lease;
};

}  // namespace

void Tunnel::Core::refuseRPC(const std::string& id, const std::string& why) {
  // The error frame is tiny; it goes out even when nothing else fits.
  (void)write(protocol::Error{std::string(protocol::TypeError), id, std::string(protocol::CodeAgentBusy), why});
  int count = 0;
  {
    std::lock_guard lk(busyMu);
    ++busyUnlogged;
    const auto now = Clock::now();
    if (busyLoggedAt != Clock::time_point{} && now - busyLoggedAt < kBusyLogEvery) return;
    busyLoggedAt = now;
    count = busyUnlogged;
    busyUnlogged = 0;
  }
  log->Warn("RPC отклонён: агент перегружен", "id", id, "reason", why, "refused", count);
}

std::string Tunnel::Core::tooLargeForMemory(std::string_view what, std::size_t bytes) const {
  return "агент перегружен: " + std::string(what) + " (" + bytesText(bytes) + ") не помещается в лимит памяти " +
         bytesText(rpcBytes.Cap()) + " вместе с запросами в работе";
}

void Tunnel::Core::admitRPC(const Ctx& ctx, protocol::RPCRequest req, ByteBudget::Lease lease) {
  const std::string id = req.ID;
  auto pending = std::make_shared<PendingRPC>(PendingRPC{std::move(req), std::move(lease)});
  auto self = shared_from_this();
  RPCWorkers::Job job;
  // The handler gets the context of Run, not of this connection: the request outlives it.
  job.serve = [self, ctx, pending] {
    const std::string rid = pending->req.ID;
    protocol::RPCResult res = self->opts.OnRPC(ctx, std::move(pending->req));
    pending->req = {};
    pending->lease.Release();
    if (res.Err) {
      // The handler's error frame as it is; a lost one is not logged.
      self->writeAsync(std::move(*res.Err), {}, nullptr);
      return;
    }
    res.Reply.Type = std::string(protocol::TypeRPCReply);
    res.Reply.ID = rid;
    auto answerLease = self->rpcBytes.TryTake(res.Reply.BodyB64.size() + kAnswerOverhead);
    if (!answerLease) {
      const std::size_t size = res.Reply.BodyB64.size();
      res = {};
      self->refuseRPC(rid, self->tooLargeForMemory("ответ", size));
      return;
    }
    // The worker does not wait for the cloud to take the answer: it goes on to the next request,
    // and the answer's bytes stay counted until it has gone out.
    self->writeAsync(std::move(res.Reply), std::move(*answerLease), [self, rid](Result<void> w) {
      if (w.has_error()) self->log->Warn("не удалось отправить ответ RPC", "id", rid, "err", w.error());
    });
  };
  job.refuse = [self, pending] {
    const std::string rid = pending->req.ID;
    pending->req = {};
    pending->lease.Release();
    self->refuseRPC(rid, "агент перегружен: запрос ждал свободного обработчика дольше " +
                             FormatDuration(self->workers->Limits().maxQueueWait));
  };
  if (!workers->Submit(std::move(job))) {
    pending->req = {};
    pending->lease.Release();
    refuseRPC(id, "агент перегружен: заняты все " + std::to_string(workers->Limits().workers) +
                      " обработчиков и очередь запросов полна");
  }
}

}  // namespace vorta::transport
