/*
 * Delivers byte messages from producers to one handler per named service, through a JetStream
 * broker run as a child process or, failing that, through bounded queues in memory. NewStream
 * picks the variant once, and RegisterRaw can still place a single service in memory when the
 * broker refuses it. A persistent message goes from the publish function through js_Publish into
 * the stored stream, then to the service's fetch thread, its handler and an acknowledgement. An
 * in-memory one goes through the service's queue to its worker thread. Publish functions share
 * ownership of what they publish to, so they may outlive the stream and then return an error.
 * Shutdown stops the consumers before it closes the connection and the connection before it stops
 * the broker.
 */
#include <nats/nats.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "pellix/queue/bounded.h"
#include "pellix/thread/name.h"
#include "pkg/tvstream/nats_server.h"
#include "pkg/tvstream/tvstream.h"

namespace tavix::tvstream {
namespace {

using namespace std::chrono_literals;

// Counts waiting messages only. With one message in the worker's hands and 64 queued, the next
// publisher waits for room.
constexpr std::size_t kMemQueueSize = 64;
constexpr auto kMemPublishTimeout = 5s;
constexpr auto kReadyTimeout = 5s;
// 128 MiB. The stream is created with js_DiscardOld, so at this size the oldest messages make way
// for new ones, handled or not.
constexpr std::int64_t kStreamMaxBytes = 134217728;
// How long the broker waits for a message's acknowledgement before it delivers the message
// again. Handlers end within their own time-outs (their calls to other services give up
// well within a minute), so this is what a message in hand when the daemon died waits
// before it comes back. A handler that runs longer sends "in progress" every third of it,
// so its message is never delivered twice while it works.
constexpr auto kAckWait = 2min;
// The consumer configuration takes nanoseconds: 2 min becomes 120,000,000,000, which needs 64
// bits.
constexpr std::int64_t kAckWaitNanos = std::chrono::nanoseconds(kAckWait).count();
constexpr auto kRedeliverDelay = 2s;
// The stop request is looked at between fetches, so this is also about how long an idle consumer
// can hold up Shutdown. Fetch uses it again as the pause after an error.
constexpr int kFetchWaitMs = 500;
constexpr int kFlushBeforeDestroyMs = 2000;

// "svc" becomes "TAVIX-DRIVE.DEFAULT.svc". The result must stay under kSubjectPrefix, because the
// stream that Connect creates stores only subjects matching that prefix followed by ">".
std::string SubjectOf(const std::string& name) { return std::string(kSubjectPrefix) + name; }

// The library keeps its last error text per thread, so call this on the thread where the call
// failed and before another library call. The status is used only when that text is null or empty.
pellix::Error NatsError(natsStatus s) {
  const char* last = nats_GetLastError(nullptr);
  return pellix::Error(last && *last ? std::string(last) : std::string(natsStatus_GetText(s)));
}

// Runs each function on a thread of its own and waits for all.
void RunAll(std::vector<std::function<void()>> fns) {
  // The wait is in this vector's destructor, where each jthread joins. Functions that take 500 ms
  // each therefore end together after about 500 ms instead of adding up.
  std::vector<std::jthread> threads;
  for (auto& fn : fns) threads.emplace_back(std::move(fn));
}

// ---- in memory ----

inline constexpr pellix::Sentinel kMemServiceClosed{"service has been closed"};

// One in-memory service: a bounded queue and a single worker, which is what keeps its messages in
// order and its handler from running twice at once.
class MemService {
 public:
  MemService(std::string name, MessageHandler handler, pellix::logger::LoggerPtr logger)
      : name_(std::move(name)), handler_(std::move(handler)), log_(std::move(logger)) {
    // Started in the body, when the queue and the handler already exist, since Work uses them at
    // once.
    worker_ = std::jthread([this] { Work(); });
    pellix::thread::SetName(worker_, "stream-mem");
  }

  pellix::Status Publish(const pellix::Context& ctx, std::string data) {
    // The deadline below is computed after this lock is taken, so the five seconds cover this
    // publisher's own wait for room, not the time spent behind another publisher.
    std::lock_guard publishing(publish_mu_);
    auto st = queue_.Push(ctx, std::move(data), std::chrono::steady_clock::now() + kMemPublishTimeout);
    // Only a full queue gets the time-out text; other errors from Push reach the caller unchanged.
    if (!st && pellix::Is(st.error(), pellix::queue::kFull)) return pellix::Fail(pellix::Error("publish mem stream timeout"));
    return st;
  }

  // Closes the queue and waits until the worker has handled everything queued.
  void Shutdown() {
    // Joins only when Close() returns true. A handler must not call this, as it would wait for its
    // own return.
    if (queue_.Close()) worker_.join();
  }

 private:
  void Work() {
    // Pop fails only once the queue is closed and drained.
    while (auto data = queue_.Pop(pellix::Context::Background())) {
      try {
        // A failure is logged and the message is gone, kRedeliver included, because nothing keeps
        // a copy here. The catches matter as much: an exception that left the thread function
        // would end the process.
        if (auto st = handler_(*data); !st) log_->Error("[TVStream({})] Handle in-memory message failed: {}", name_, st.error());
      } catch (const std::exception& e) {
        log_->Error("[TVStream({})] Handle in-memory message failed: {}", name_, e.what());
      } catch (...) {
        log_->Error("[TVStream({})] Handle in-memory message failed: unknown exception", name_);
      }
    }
  }

  const std::string name_;
  const MessageHandler handler_;
  const pellix::logger::LoggerPtr log_;
  std::mutex publish_mu_;  // one publisher waits for room at a time
  pellix::queue::Bounded<std::string> queue_{kMemQueueSize, kMemServiceClosed};
  std::jthread worker_;
};

class MemStream {
 public:
  // The returned function shares ownership of the service, so it stays callable after Shutdown has
  // cleared the list and then meets a closed queue. Names are not compared: registering one twice
  // gives two separate queues.
  RawPublishFunc Register(const std::string& name, MessageHandler handler, pellix::logger::LoggerPtr logger) {
    auto service = std::make_shared<MemService>(name, std::move(handler), std::move(logger));
    std::lock_guard lock(mu_);
    services_.push_back(service);
    return [service](const pellix::Context& ctx, std::string data) { return service->Publish(ctx, std::move(data)); };
  }

  void Shutdown() {
    std::lock_guard lock(mu_);
    std::vector<std::function<void()>> fns;
    for (auto& s : services_) fns.push_back([s] { s->Shutdown(); });
    RunAll(std::move(fns));
    services_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<MemService>> services_;
};

// ---- persistent ----

// The broker connection, shared with the publish functions handed to producers so that a
// producer that publishes after shutdown gets an error instead of a dangling connection.
struct Conn {
  // Publishers and the flush in JsConsumer::Shutdown hold it shared, Close holds it exclusively.
  // Close therefore waits for calls in progress, and later ones see null pointers.
  std::shared_mutex mu;
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;

  // The JetStream context goes before the connection it was made from. Setting both pointers to
  // null makes a second call do nothing, which the destructor relies on after JsStream::Shutdown
  // has already closed.
  void Close() {
    std::unique_lock lock(mu);
    if (js) jsCtx_Destroy(js);
    js = nullptr;
    if (nc) {
      natsConnection_Close(nc);
      natsConnection_Destroy(nc);
    }
    nc = nullptr;
  }
  ~Conn() { Close(); }
};

// One durable pull consumer and the thread that fetches and handles its messages.
class JsConsumer {
 public:
  // Takes over the subscription, which Shutdown destroys. Delivery starts here, so the handler may
  // run before the constructor's caller continues.
  JsConsumer(std::string name, natsSubscription* sub, std::shared_ptr<Conn> conn, MessageHandler handler,
             pellix::logger::LoggerPtr logger)
      : name_(std::move(name)), sub_(sub), conn_(std::move(conn)), handler_(std::move(handler)), log_(std::move(logger)) {
    fetcher_ = std::jthread([this](std::stop_token stop) {
      try {
        Fetch(stop);
      } catch (const std::exception& e) {
        log_->Error("[TVStream({})] delivery stopped: {}", name_, e.what());
      } catch (...) {
        log_->Error("[TVStream({})] delivery stopped: unknown exception", name_);
      }
    });
    pellix::thread::SetName(fetcher_, "stream-fetch");
  }
  ~JsConsumer() { Shutdown(); }

  // No further fetches; the message in hand is handled and acknowledged first.
  void Shutdown() {
    // The thread must be gone before the subscription is touched, because Fetch uses it without a
    // lock. The joinable and null checks make repeated calls harmless, and the destructor makes
    // one.
    if (fetcher_.joinable()) {
      fetcher_.request_stop();
      fetcher_.join();
    }
    if (!sub_) return;
    // The client library's reader may be handing a late message (a fetch's time-out answer)
    // to this subscription while it is destroyed, which it does not survive. Interest is
    // removed first, and a round trip to the broker lets the reader pass every message it
    // had already matched to the subscription before the object goes.
    (void)natsSubscription_Unsubscribe(sub_);
    {
      // Keeps the connection from being closed during the flush. The flush is bounded, so a broker
      // that does not answer delays shutdown by two seconds at most.
      std::shared_lock lock(conn_->mu);
      if (conn_->nc) (void)natsConnection_FlushTimeout(conn_->nc, kFlushBeforeDestroyMs);
    }
    natsSubscription_Destroy(sub_);
    sub_ = nullptr;
  }

 private:
  void Fetch(std::stop_token stop) {
    while (!stop.stop_requested()) {
      natsMsgList list{};
      jsErrCode jerr{};
      // Asks for one message at a time. In a larger batch the ack wait of the later messages would
      // run while the first is handled, and the keeper in Handle extends only the message in hand.
      const natsStatus s = natsSubscription_Fetch(&list, sub_, 1, kFetchWaitMs, &jerr);
      if (s == NATS_TIMEOUT) continue;
      if (s != NATS_OK) {
        // The broker is being restarted: the client reconnects by itself.
        log_->Debug("[TVStream({})] fetch: {}", name_, NatsError(s));
        // Serves as a sleep that a stop request can interrupt: the predicate is never true, so the
        // wait ends after 500 ms or on stop. Without it a broker that is down would make this loop
        // spin.
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        cv.wait_for(lock, stop, std::chrono::milliseconds(kFetchWaitMs), [] { return false; });
        continue;
      }
      for (int i = 0; i < list.Count; ++i) Handle(list.Msgs[i]);
      // Frees the messages as well, so Handle must leave nothing behind that still uses them.
      natsMsgList_Destroy(&list);
    }
  }

  // Ends in one of two ways: kRedeliver asks the broker for a later delivery, and any other
  // result, success or failure, is acknowledged so that the message does not come back.
  void Handle(natsMsg* msg) {
    // Points into the message without copying. A handler that needs the bytes after it returns
    // must copy them.
    const std::string_view data(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
    pellix::Status st;
    {
      // Keeps the message ours while the handler works past a third of the ack wait.
      std::jthread keeper([this, msg](std::stop_token stop) {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        // The wait returns false both on time-out and on stop, hence the second check. The
        // interval is 40 s: a handler that takes 100 s reports at 40 s and 80 s, and each report
        // starts the two minutes anew. The keeper is joined where the enclosing block ends, so no
        // report can follow the acknowledgement.
        while (!cv.wait_for(lock, stop, kAckWait / 3, [] { return false; }) && !stop.stop_requested()) {
          if (const natsStatus s = natsMsg_InProgress(msg, nullptr); s != NATS_OK) {
            log_->Warn("[TVStream({})] in-progress message: {}", name_, NatsError(s));
          }
        }
      });
      try {
        st = handler_(data);
      } catch (const std::exception& e) {
        // An exception becomes an ordinary failure: it is logged and acknowledged below, and the
        // consumer goes on with the next message.
        st = pellix::Fail(pellix::Error(e.what()));
      } catch (...) {
        st = pellix::Fail(pellix::Error("unknown exception"));
      }
    }
    // RegisterService wraps the handler's error, so this has to be a test with Is through the
    // wrapping, not a comparison of the outermost error.
    if (!st && pellix::Is(st.error(), kRedeliver)) {
      log_->Warn("[TVStream({})] message left for redelivery: {}", name_, st.error());
      if (const natsStatus s = natsMsg_NakWithDelay(msg, std::chrono::milliseconds(kRedeliverDelay).count(), nullptr); s != NATS_OK) {
        log_->Error("[TVStream({})] Nak message failed: {}", name_, NatsError(s));
      }
      return;
    }
    if (!st) log_->Error("[TVStream({})] Handle incoming message failed: {}", name_, st.error());
    jsErrCode jerr{};
    // Waits for the broker's confirmation. When that fails the message can be delivered again
    // after the ack wait, so handlers have to tolerate seeing a message twice.
    if (const natsStatus s = natsMsg_AckSync(msg, nullptr, &jerr); s != NATS_OK) {
      log_->Error("[TVStream({})] Ack message failed: {}", name_, NatsError(s));
    }
  }

  const std::string name_;
  natsSubscription* sub_;
  const std::shared_ptr<Conn> conn_;
  const MessageHandler handler_;
  const pellix::logger::LoggerPtr log_;
  std::jthread fetcher_;
};

jsOptions OptionsFor(const pellix::Context& ctx) {
  jsOptions o;
  jsOptions_Init(&o);
  // The minimum of 1 matters because the library reads 0 as "use the default wait": 0.4 ms left
  // would be cut to 0 and wait far longer than the caller allowed. Without a deadline the default
  // stays.
  if (auto left = ctx.Remaining()) o.Wait = std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(*left).count());
  return o;
}

class JsStream {
 public:
  static pellix::Result<std::unique_ptr<JsStream>> Start(const std::string& store_dir, pellix::logger::LoggerPtr logger) {
    PX_ASSIGN_OR_RETURN(auto server, StartNatsServer(store_dir, logger, kReadyTimeout));
    auto js = std::unique_ptr<JsStream>(new JsStream(std::move(server), std::move(logger)));
    // On failure the JsStream is destroyed on return, and its destructor closes the connection and
    // stops the child started above.
    PX_TRY(js->Connect());
    return js;
  }

  ~JsStream() { Shutdown(); }

  pellix::Result<RawPublishFunc> Register(const pellix::Context& ctx, const std::string& name, MessageHandler handler,
                                          pellix::logger::LoggerPtr logger) {
    std::lock_guard lock(mu_);
    // Covers names attached in this process. A consumer that exists only in the broker's store is
    // no error: it is picked up below and continues where it left off.
    if (consumers_.contains(name)) return pellix::Fail(pellix::Error("consumer already exists"));
    const std::string subject = SubjectOf(name);
    jsOptions opts = OptionsFor(ctx);
    jsConsumerInfo* ci = nullptr;
    jsErrCode jerr{};
    natsStatus s = js_GetConsumerInfo(&ci, conn_->js, std::string(kDefaultStreamName).c_str(), name.c_str(), &opts, &jerr);
    if (s == NATS_NOT_FOUND || jerr == JSConsumerNotFoundErr) {
      jsConsumerConfig cfg;
      jsConsumerConfig_Init(&cfg);
      cfg.Durable = name.c_str();
      cfg.FilterSubject = subject.c_str();
      // Applies only when the consumer is created: messages stored on the subject before that are
      // not delivered. After a restart the stored consumer is found, so its unacknowledged
      // messages still come.
      cfg.DeliverPolicy = js_DeliverNew;
      cfg.AckPolicy = js_AckExplicit;
      cfg.AckWait = kAckWaitNanos;
      jerr = {};
      s = js_AddConsumer(&ci, conn_->js, std::string(kDefaultStreamName).c_str(), &cfg, &opts, &jerr);
      if (s != NATS_OK) return pellix::Fail(pellix::Wrap(NatsError(s), "create consumer failed"));
    } else if (s != NATS_OK) {
      return pellix::Fail(pellix::Wrap(NatsError(s), "get consumer failed"));
    } else if (ci->Config != nullptr && ci->Config->AckWait != kAckWaitNanos) {
      // A consumer made by an earlier version keeps its ack wait in the store: bring it in line.
      jsConsumerConfig cfg = *ci->Config;
      // The copy is shallow and its strings still belong to ci, so ci may be destroyed only after
      // the update call.
      cfg.AckWait = kAckWaitNanos;
      jsConsumerInfo* updated = nullptr;
      jerr = {};
      s = js_UpdateConsumer(&updated, conn_->js, std::string(kDefaultStreamName).c_str(), &cfg, &opts, &jerr);
      if (s != NATS_OK) {
        jsConsumerInfo_Destroy(ci);
        return pellix::Fail(pellix::Wrap(NatsError(s), "update consumer failed"));
      }
      jsConsumerInfo_Destroy(updated);
    }
    jsConsumerInfo_Destroy(ci);

    jsSubOptions sub_opts;
    jsSubOptions_Init(&sub_opts);
    const std::string stream_name(kDefaultStreamName);
    sub_opts.Stream = stream_name.c_str();
    sub_opts.Consumer = name.c_str();
    // Handle decides between acknowledgement and redelivery, so the library must not acknowledge
    // by itself.
    sub_opts.ManualAck = true;
    natsSubscription* sub = nullptr;
    jerr = {};
    s = js_PullSubscribe(&sub, conn_->js, subject.c_str(), name.c_str(), &opts, &sub_opts, &jerr);
    if (s != NATS_OK) return pellix::Fail(pellix::Wrap(NatsError(s), "consume stream failed"));
    consumers_.emplace(name, std::make_unique<JsConsumer>(name, sub, conn_, std::move(handler), std::move(logger)));

    // Captures the shared connection and the subject, not this object, so a producer may keep the
    // function after the JsStream is gone.
    return RawPublishFunc([conn = conn_, subject](const pellix::Context& pctx, std::string data) -> pellix::Status {
      jsPubOptions po;
      jsPubOptions_Init(&po);
      if (auto left = pctx.Remaining()) po.MaxWait = std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(*left).count());
      PX_TRY(pctx.Check());
      // Held until the broker has answered. Publishers share it and do not block each other, while
      // Close waits for them.
      std::shared_lock lock(conn->mu);
      if (!conn->js) return pellix::Fail(pellix::Error("service has been closed"));
      jsPubAck* ack = nullptr;
      jsErrCode perr{};
      const natsStatus ps = js_Publish(&ack, conn->js, subject.c_str(), data.data(), static_cast<int>(data.size()), &po, &perr);
      jsPubAck_Destroy(ack);
      if (ps != NATS_OK) return pellix::Fail(NatsError(ps));
      return pellix::Ok();
    });
  }

  void Shutdown() {
    std::lock_guard lock(mu_);
    std::vector<std::function<void()>> fns;
    // The raw pointers stay valid because RunAll returns before the map is cleared. Consumers go
    // first, since they need the open connection to acknowledge the message in hand and to flush.
    for (auto& [name, consumer] : consumers_) fns.push_back([c = consumer.get()] { c->Shutdown(); });
    RunAll(std::move(fns));
    consumers_.clear();
    conn_->Close();
    server_->Stop();
  }

 private:
  JsStream(std::unique_ptr<NatsServer> server, pellix::logger::LoggerPtr logger)
      : server_(std::move(server)), log_(std::move(logger)) {}

  pellix::Status Connect() {
    natsOptions* opts = nullptr;
    natsStatus s = natsOptions_Create(&opts);
    if (s == NATS_OK) s = natsOptions_SetURL(opts, server_->Url().c_str());
    if (s == NATS_OK) s = natsOptions_SetToken(opts, server_->Token().c_str());
    if (s == NATS_OK) s = natsOptions_SetName(opts, "tavix-drive");
    // -1 means no limit on attempts. The child comes back on the same port after an exit, so
    // retrying the same URL every 250 ms is enough to recover.
    if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, -1);
    if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts, 250);
    if (s == NATS_OK) s = natsConnection_Connect(&conn_->nc, opts);
    natsOptions_Destroy(opts);
    if (s != NATS_OK) return pellix::Fail(pellix::Wrap(NatsError(s), "connect server failed"));

    if (s = natsConnection_JetStream(&conn_->js, conn_->nc, nullptr); s != NATS_OK) {
      return pellix::Fail(pellix::Wrap(NatsError(s), "new jetstream client failed"));
    }
    auto [ctx, cancel] = pellix::WithTimeout(pellix::Context::Background(), 5s);
    jsOptions jo = OptionsFor(ctx);
    // The context serves only to work out the wait of just under five seconds, already copied into
    // jo, so cancelling it here does not affect the calls below.
    cancel();
    jsStreamInfo* si = nullptr;
    jsErrCode jerr{};
    const std::string name(kDefaultStreamName);
    s = js_GetStreamInfo(&si, conn_->js, name.c_str(), &jo, &jerr);
    if (s == NATS_NOT_FOUND || jerr == JSStreamNotFoundErr) {
      const std::string subjects = std::string(kSubjectPrefix) + ">";
      const char* subject_list[] = {subjects.c_str()};
      jsStreamConfig cfg;
      jsStreamConfig_Init(&cfg);
      cfg.Name = name.c_str();
      cfg.Subjects = subject_list;
      cfg.SubjectsLen = 1;
      // Under this policy an acknowledgement does not remove a message from the stream; it only
      // advances the consumer. Space is regained through the size limit below.
      cfg.Retention = js_LimitsPolicy;
      cfg.MaxBytes = kStreamMaxBytes;
      cfg.Discard = js_DiscardOld;
      cfg.Storage = js_FileStorage;
      jerr = {};
      s = js_AddStream(&si, conn_->js, &cfg, &jo, &jerr);
      if (s != NATS_OK) return pellix::Fail(pellix::Wrap(NatsError(s), "create stream failed"));
      log_->Info("created stream {}", name);
    } else if (s != NATS_OK) {
      return pellix::Fail(pellix::Wrap(NatsError(s), "get stream failed"));
    }
    jsStreamInfo_Destroy(si);
    return pellix::Ok();
  }

  const std::unique_ptr<NatsServer> server_;
  const pellix::logger::LoggerPtr log_;
  const std::shared_ptr<Conn> conn_ = std::make_shared<Conn>();
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<JsConsumer>> consumers_;
};

class StreamImpl final : public Stream {
 public:
  StreamImpl(std::unique_ptr<JsStream> js, pellix::logger::LoggerPtr logger, ErrorReporter report)
      : js_(std::move(js)), log_(std::move(logger)), report_(std::move(report)) {}
  ~StreamImpl() override { Shutdown(); }

  RawPublishFunc RegisterRaw(const pellix::Context& ctx, const std::string& name, MessageHandler handler,
                             pellix::logger::LoggerPtr logger) override {
    if (js_) {
      // Handler and logger are passed as copies, because the in-memory fallback below needs them
      // when this registration fails.
      auto publish = js_->Register(ctx, name, handler, logger);
      if (publish) return *publish;
      report_(fmt::format("[TVStream] register js stream service '{}'failed: {}", name, publish.error()));
    }
    return mem_.Register(name, std::move(handler), std::move(logger));
  }

  void Shutdown() override {
    // In-memory services drain while the broker is still up, so a handler among them that
    // publishes to a persistent service can still do so.
    mem_.Shutdown();
    if (js_) js_->Shutdown();
  }

  bool Persistent() const override { return js_ != nullptr; }

 private:
  const std::unique_ptr<JsStream> js_;
  const pellix::logger::LoggerPtr log_;
  const ErrorReporter report_;
  MemStream mem_;
};

}  // namespace

std::unique_ptr<Stream> NewStream(const std::string& store_dir, pellix::logger::LoggerPtr logger,
                                  ErrorReporter report_error) {
  // Calling an empty std::function throws, and the reporter is called without a check both here
  // and in RegisterRaw.
  if (!report_error) report_error = [](const std::string&) {};
  auto js = JsStream::Start(store_dir, logger);
  if (!js) {
    logger->Warn("persistent message stream unavailable, services run in memory: {}", js.error());
    report_error(fmt::format("[TVStream] create js stream failed: {}", js.error()));
    return std::make_unique<StreamImpl>(nullptr, std::move(logger), std::move(report_error));
  }
  return std::make_unique<StreamImpl>(std::move(*js), std::move(logger), std::move(report_error));
}

}  // namespace tavix::tvstream
