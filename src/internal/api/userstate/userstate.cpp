/*
 * Serves a signed-in user's stored key/value state over HTTP, turning requests into store calls
 * and store results into status codes. Handlers work in one order: user, then key and body where
 * the route takes them, then the store. The first step that fails writes its answer and ends the
 * request. One const API object serves all the routes, so nothing about a request may be kept in
 * it.
 */
#include "internal/api/userstate/userstate.h"

#include <string>

#include <boost/json.hpp>

#include "internal/api/bodydecode.h"
#include "internal/api/userstate/answers.h"
#include "internal/api/failures.h"

namespace tavix::api::userstate {
namespace {

namespace json = boost::json;
namespace store = tavix::userstate;

// The stored text as a JSON value; the store keeps only valid JSON.
json::value ValueOf(const std::string& text) {
  // Parsing with an error code does not throw on bad syntax. Text that fails to parse reads as
  // null, so one such row does not fail the whole GetAll.
  boost::system::error_code ec;
  auto v = json::parse(text, ec);
  return ec ? json::value(nullptr) : v;
}

class API {
 public:
  explicit API(std::shared_ptr<const Deps> d) : d_(std::move(d)), f_(*d_->filters) {}

  void GetAll(tree::Context& c) const {
    auto user = User(c);
    if (!user) return;
    auto all = d_->store->GetAll(c.Req.ctx, *user);
    if (!all) return f_.AbortWithInternalError(c, 500, "failed to get states", &all.error());
    StatesAnswer answer;
    // A user without rows leaves the map empty and still gets 200.
    for (const auto& s : *all) answer.values[s.key] = ValueOf(s.value.text);
    c.JSON(200, pellix::http::router::ToAnswer(answer));
  }

  void Get(tree::Context& c) const {
    auto user = User(c);
    if (!user) return;
    auto key = Key(c);
    if (!key) return;
    auto s = d_->store->Get(c.Req.ctx, *user, *key);
    // This test must come before the general one, or an absent key would answer 500 instead of
    // 404.
    if (!s && pellix::Is(s.error(), store::kStateNotFound)) return GinError(c, 404, "state not found");
    if (!s) return f_.AbortWithInternalError(c, 500, "failed to get state", &s.error());
    c.JSON(200, pellix::http::router::ToAnswer(StateAnswer{ValueOf(s->value.text)}));
  }

  void Set(tree::Context& c) const {
    auto user = User(c);
    if (!user) return;
    auto key = Key(c);
    if (!key) return;
    // The body may carry the largest value the store takes, with room for its envelope.
    auto body = tree::ReadJSONBody(c, 4 * store::kMaxValueBytes);
    SetStateReq req;
    // The order matters: a failed read or a non-object body stops here before as_object(), which
    // is an error on any other kind of value.
    const bool bound = body && body->is_object() && pellix::http::router::detail::FindFold(body->as_object(), "value") &&
                       bodies::Bind(*body, req);
    if (!bound) return GinError(c, 400, "invalid request body");
    // The store gets the value serialized again, not the client's bytes: a body of { "value" : [1,
    // 2] } is passed on as [1,2].
    auto st = d_->store->Set(c.Req.ctx, *user, *key, json::serialize(req.value));
    if (!st && pellix::Is(st.error(), store::kInvalidRequest)) return GinError(c, 400, st.error().message());
    if (!st) return f_.AbortWithInternalError(c, 500, "failed to set state", &st.error());
    Empty(c);
  }

  void Delete(tree::Context& c) const {
    auto user = User(c);
    if (!user) return;
    auto key = Key(c);
    if (!key) return;
    auto st = d_->store->Delete(c.Req.ctx, *user, *key);
    if (!st) return f_.AbortWithInternalError(c, 500, "failed to delete state", &st.error());
    Empty(c);
  }

  void DeleteAll(tree::Context& c) const {
    auto user = User(c);
    if (!user) return;
    auto st = d_->store->DeleteAll(c.Req.ctx, *user);
    if (!st) return f_.AbortWithInternalError(c, 500, "failed to delete states", &st.error());
    Empty(c);
  }

 private:
  // The signed-in user's id; the route's guard has refused requests without one.
  std::optional<std::string> User(tree::Context& c) const {
    // On nullopt the 401 has already been written, so callers must return without answering again.
    std::string id = GetUserID(c.Req);
    if (id.empty()) {
      pellix::Error cause(pellix::Kind::kUnauthenticated, "missing login user");
      f_.AbortWithInternalError(c, 401, "unauthorized", &cause);
      return std::nullopt;
    }
    return id;
  }
  static std::optional<std::string> Key(tree::Context& c) {
    // Same contract as User: nullopt means the 400 is already written.
    std::string key = c.Param("key");
    if (key.empty()) {
      GinError(c, 400, "key is required");
      return std::nullopt;
    }
    return key;
  }
  static void Empty(tree::Context& c) {
    c.Resp.WriteHeader(200);
  }

  std::shared_ptr<const Deps> d_;
  // Refers into the Filters that d_ keeps alive. It must stay declared after d_, because the
  // constructor initializes it through d_.
  const Filters& f_;
};

}  // namespace

api::Handlers Handlers(std::shared_ptr<const Deps> deps) {
  // Checked before API's constructor dereferences filters, and before deps is moved from.
  pellix::MustHave(deps->Check());
  auto api = std::make_shared<const API>(std::move(deps));
  // Each route's closure holds its own shared_ptr to the API, which keeps it and its Deps alive as
  // long as any route exists.
  auto bind = [api](void (API::*fn)(tree::Context&) const) {
    return [api, fn](tree::Context& c) { ((*api).*fn)(c); };
  };
  return {
      {{"userstate", "GetAllState"}, bind(&API::GetAll)},     {{"userstate", "GetState"}, bind(&API::Get)},
      {{"userstate", "SetState"}, bind(&API::Set)},
      {{"userstate", "DeleteState"}, bind(&API::Delete)},
      {{"userstate", "DeleteAllState"}, bind(&API::DeleteAll)},
  };
}

}  // namespace tavix::api::userstate
