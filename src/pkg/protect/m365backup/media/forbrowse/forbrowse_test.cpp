/*
 * Checks the browse-side faces of the media components against the components themselves: a test
 * wraps a real cache, streaming manager or view and compares what comes back through the face with
 * what the component holds or answers. Two small fakes, a source of junk bytes and a probe that
 * reports subtitles only, drive the refusal test, so no media program runs there.
 */
#include "pkg/protect/m365backup/media/forbrowse/forbrowse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "pellix/testing/matchers.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/protect/m365backup/browse/browser.h"

namespace tavix::m365backup::media::forbrowse {
namespace {

using pellix::testing::ErrorIs;
using pellix::testing::IsOk;

TEST(ForBrowse, ThumbnailsShareTheCacheUnderJoinedParts) {
  auto cache = std::make_shared<ThumbnailCache>();
  auto face = Thumbnails(cache);
  face->Add(std::make_shared<const std::string>("jpeg"), {"t", "u", "i", "7"});
  // The last part is the number 7 here and the text "7" through the face; both must lead to the
  // same entry.
  auto hit = cache->Get({"t", "u", "i", std::uint64_t{7}});
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(**hit, "jpeg");
  // Shared pointers are compared, not texts: the face has to hand out the cached object itself.
  EXPECT_EQ(face->Get({"t", "u", "i", "7"}), *hit);
  EXPECT_EQ(face->Get({"t", "u", "i", "8"}), nullptr);
  EXPECT_EQ(Thumbnails(nullptr), nullptr);
}

TEST(ForBrowse, MessagesLoadOncePerJoinedKey) {
  auto cache = std::make_shared<MessageContentCache>();
  auto face = Messages(cache);
  int loads = 0;
  auto load = [&]() -> pellix::Result<MessageContent> {
    ++loads;
    MessageContent m;
    m.Subject = "s";
    return m;
  };
  ASSERT_THAT(face->GetOrLoad({"t", "u", "m", "1"}, load), IsOk());
  // Asks the cache directly under the four parts joined by colons; the loader would run a second
  // time if the face had filed its value under another key.
  ASSERT_THAT(cache->GetOrLoad("t:u:m:1", load), IsOk());
  EXPECT_EQ(loads, 1);
}

// A stream that gives a few bytes that are no video.
class Junk final : public protect::m365backup::mailbox::ReadCloser {
 public:
  pellix::Result<std::size_t> Read(std::span<std::byte> buf) override {
    // Zero means the end of the content, so the copy stops after a single read of 16 bytes.
    if (done_) return std::size_t{0};
    done_ = true;
    std::memset(buf.data(), 'j', 16);
    return std::size_t{16};
  }
  pellix::Status Close() override { return pellix::Ok(); }

 private:
  bool done_ = false;
};

// The probe's answer for a file with subtitles only.
class SubtitlesOnly final : public ffmpeg::Transcoder {
 public:
  pellix::Result<std::vector<ffmpeg::MultimediaStream>> MultimediaStreams(const pellix::Context&,
                                                                          const ffmpeg::Input&) const override {
    return std::vector<ffmpeg::MultimediaStream>{{.index = 0, .codec_name = "mov_text", .codec_type = "subtitle"}};
  }
  pellix::Status RemuxToHLS(const pellix::Context&, const ffmpeg::Input&, const std::string&, const std::string&,
                            std::int64_t, std::int64_t, const std::vector<ffmpeg::HlsOption>&) const override {
    return pellix::Ok();
  }
};

TEST(ForBrowse, ARefusedStreamAnswersBothSentinelsWithItsOwnText) {
  pellix::testing::TempDir tmp("forbrowse");
  std::shared_ptr<StreamingManager> mgr =
      NewStreamingManager({.cache_dir = (tmp / "cache").string(), .transcoder = std::make_shared<SubtitlesOnly>()});
  auto face = Streams(mgr);
  const auto key = face->BuildCacheKey("t", "u", "m-a", 3);
  EXPECT_EQ(key, BuildCacheKey("t", "u", "m-a", 3));
  Junk src;
  auto got = face->GetManifest(pellix::Context::Background(), key, src, 16);
  // The junk bytes are never judged: the faked probe lists one subtitle stream, and with neither
  // video nor audio to pick the manager gives its bare sentinel.
  ASSERT_THAT(got, ErrorIs(kErrHLSNotSupported));
  EXPECT_THAT(got, ErrorIs(browse::kErrHLSNotSupported));
  EXPECT_EQ(got.error().message(), "HLS streaming not supported for this file");
  // The key is well formed, but the refusal removed its folder, so there is no media file to name.
  EXPECT_THAT(face->GetMediaPath(key), ErrorIs(kErrHLSNotReady));
}

TEST(ForBrowse, AnUnmountedViewHasNoPaths) {
  auto view = std::make_shared<fuseview::FUSEManager>(nullptr, pellix::logger::Discard());
  EXPECT_EQ(View(view)->GetFUSEItemPath("t", "/users/u/drive", "/items/i:1"), std::nullopt);
  EXPECT_EQ(View(nullptr), nullptr);
}

}  // namespace
}  // namespace tavix::m365backup::media::forbrowse
