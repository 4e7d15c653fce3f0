// Graph's JSON answers as the client reads them: pages of drive items, messages and
// users, single items, and the error bodies of Graph and of the identity platform. Any
// text either decodes or is refused; a decoded page keeps, for each item, bytes that lie
// inside the answer and read back as the same item.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/protect/msgraph/errors.h"
#include "pkg/protect/msgraph/request.h"

namespace {

using namespace tavix::msgraph;

bool Inside(std::string_view whole, std::string_view part) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

template <typename T>
void Page(std::string_view text) {
  CollectionResponse<T> page;
  if (!detail::DecodeCollectionResponse(text, page)) return;
  auto spans = detail::ArrayElements(text, "value");
  if (!spans || spans->size() != page.value.size()) __builtin_trap();
  for (std::size_t i = 0; i < page.value.size(); ++i) {
    if (!Inside(text, (*spans)[i]) || (*spans)[i] != page.value[i].JSONString()) __builtin_trap();
    GraphItem<T> again;
    if (!detail::DecodeGraphItem(page.value[i].JSONString(), again)) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Page<DriveItem>(text);
  Page<Message>(text);
  Page<User>(text);
  Page<Permission>(text);
  ItemResponse<DriveItem> item;
  (void)detail::DecodeItemResponse(text, item);
  ItemResponse<Application> app;
  (void)detail::DecodeItemResponse(text, app);

  const pellix::Error graph = ParseGraphAPIErrorResponse(400, text);
  if (AsGraphAPIError(graph) == nullptr && AsUnexpectedAPIError(graph) == nullptr) __builtin_trap();
  (void)HasErrorCode(graph, {"itemNotFound", "resyncRequired"});
  (void)graph.message();
  const pellix::Error login = ParseLoginErrorResponse(401, text);
  if (AsLoginError(login) == nullptr && AsUnexpectedAPIError(login) == nullptr) __builtin_trap();
  (void)login.message();
  return 0;
}
