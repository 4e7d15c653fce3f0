// The JSON bodies of the share-link rows the handlers read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "pellix/http/router/schema.h"

namespace tavix::api::filesharing {

// The console's share-link switches (keys as written).
struct FileSharingSettingsReq {
  std::optional<bool> enabled;
  std::optional<bool> nonAdminPersonalDriveGuestUploads;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"enabled", "share links on for the console; off switches every link off"},
                      {"nonAdminPersonalDriveGuestUploads", "links on personal drives of users who are no managers may take uploads"}}};
  }
};
BOOST_DESCRIBE_STRUCT(FileSharingSettingsReq, (), (enabled, nonAdminPersonalDriveGuestUploads))

// A link's change; absent keys stay as they are (keys as written).
struct UpdateLinkReq {
  // The 64-bit type can hold numbers past the stated top of 2147483647, so the type alone does not
  // keep the range; 0 is a real value that means no limit, not an absent key.
  std::optional<std::int64_t> accessLimit;
  // Three states matter here: no value keeps the present password, an empty string takes it away,
  // and other text replaces it.
  std::optional<std::string> password;
  // An empty list differs from an absent one: empty opens the link to anyone who has it, absent
  // keeps the present users.
  std::optional<std::vector<std::string>> sharedWith;
  std::optional<bool> uploadEnabled;
  std::optional<std::int64_t> maxUploadFileSize;
  std::optional<std::string> sizeLimitMode;
  static pellix::http::router::BodyRules Rules() {
    return {.allowed = {{"sizeLimitMode", {"unlimited", "custom", "preset"}}},
            .about = {{"accessLimit", "how many times the link may be opened, 0 to 2147483647; 0: no limit"},
                      {"password", "the guests' password; empty: none"},
                      {"sharedWith", "ids of the console users the link is for; none: anyone with the link"},
                      {"uploadEnabled", "guests may upload into the link's folder"},
                      {"maxUploadFileSize", "the largest file a guest may upload, in bytes"},
                      {"sizeLimitMode", "how maxUploadFileSize is applied"}}};
  }
};
// Reflection sees just the members in this list, so a field added to the struct has to be named
// here as well.
BOOST_DESCRIBE_STRUCT(UpdateLinkReq, (), (accessLimit, password, sharedWith, uploadEnabled, maxUploadFileSize, sizeLimitMode))

// A guest's sign-in to a link (keys as written).
struct LinkAuthReq {
  // Plain strings, so an absent key and an empty one look alike. Only authType is required,
  // because which of the others matter depends on the way of signing in.
  std::string authType, username, password, accessToken;
  bool rememberMe = false;
  static pellix::http::router::BodyRules Rules() {
    return {.required = {"authType"},
            .allowed = {{"authType", {"public", "password", "user-login", "access-token"}}},
            .about = {{"authType", "how the guest signs in"},
                      {"username", "the link's challenge: the user name"},
                      {"password", "the link's password"},
                      {"accessToken", "an access token a sign-in answered before"},
                      {"rememberMe", "the sign-in lasts longer"}}};
  }
};
BOOST_DESCRIBE_STRUCT(LinkAuthReq, (), (authType, username, password, accessToken, rememberMe))

// An archive of a link's items (keys matched without regard to case).
struct LinkArchiveReq {
  // An absent resourcePath stays empty, which already means the link's own folder; algo has no
  // such default and must be one of the seven listed formats.
  std::string resourcePath, algo;
  std::vector<std::string> files;
  static pellix::http::router::BodyRules Rules() {
    return {.required = {"algo"},
            .allowed = {{"algo", {"zip", "tar", "tar.gz", "tar.bz2", "tar.xz", "tar.lz4", "tar.sz"}}},
            .about = {{"resourcePath", "the folder inside the link; empty or \"/\": the link's own folder"},
                      {"algo", "the archive's format"},
                      {"files", "the items to put in it, by their paths inside the link"}}};
  }
};
BOOST_DESCRIBE_STRUCT(LinkArchiveReq, (), (resourcePath, algo, files))

}  // namespace tavix::api::filesharing
