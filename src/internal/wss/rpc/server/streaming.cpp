#include <boost/json/object.hpp>

#include "internal/wss/rpc/server/server.h"

namespace tavix::wss::rpc::server {
namespace {

namespace response = brevane::yspv4::message::response;

class ItemStream final : public Stream {
 public:
  ItemStream(std::string id, Chan<Response>& responses) : id_(std::move(id)), responses_(responses) {}
  void Send(brevane::binme::segment::Content item) override {
    Response r = response::New(id_, code::kOK, "");
    r.SetResult(std::move(item));
    responses_.Send(std::move(r));
  }

 private:
  const std::string id_;
  Chan<Response>& responses_;
};

class StreamingRPC final : public RPC {
 public:
  StreamingRPC(std::string name, StreamingHandler handler) : name_(std::move(name)), handler_(std::move(handler)) {}

  status::Result Execute(const pellix::Context& ctx, const Request& request, Chan<Response>& responses) override {
    ItemStream stream(request.ID(), responses);
    status::Result result;
    try {
      result = handler_(ctx, request.Payload(), stream);
    } catch (const std::exception& e) {
      result = std::unexpected(status::New(code::kInternal, e.what()));
    } catch (...) {
      result = std::unexpected(status::New(code::kInternal, "unknown exception"));
    }
    if (result) {
      Response done = response::New(request.ID(), code::kOK, "");
      done.SetHeader("isComplete", true);
      done.SetResult(boost::json::object());
      responses.Send(std::move(done));
    }
    responses.Close();
    return result;
  }

  const std::string& Name() const override { return name_; }
  std::string_view Type() const override { return kStreaming; }

 private:
  const std::string name_;
  const StreamingHandler handler_;
};

}  // namespace

RPCPtr NewStreamingRPC(std::string name, StreamingHandler handler) {
  return std::make_shared<StreamingRPC>(std::move(name), std::move(handler));
}

}  // namespace tavix::wss::rpc::server
