// The browse operations over the real media components: the streaming manager with the
// media tool, and the two caches.
#include <gtest/gtest.h>

#include "pkg/protect/m365backup/browse/browse_fixture_test.h"
#include "pkg/protect/m365backup/media/forbrowse/forbrowse.h"

namespace tavix::m365backup::browse::testing {
namespace {

// Puts the streaming manager and both caches behind the options the fixture builds, so a call on
// browser_ runs the whole path down to ffmpeg. The tests need ffmpeg and ffprobe in /usr/bin.
class RealMediaTest : public BrowseFixture {
 protected:
  void SetUp() override {
    BrowseFixture::SetUp();
    hls_ = media::NewStreamingManager(media::StreamingOptions{
        .cache_dir = (root_.path() / "hls").string(),
        .transcoder = ffmpeg::NewFFmpegTranscoder(ffmpeg::FFmpeg{.ffmpeg = "/usr/bin/ffmpeg", .ffprobe = "/usr/bin/ffprobe"}),
        .logger = nullptr});
    auto o = Options();
    o.streams = media::forbrowse::Streams(hls_);
    o.thumbnail_cache = media::forbrowse::Thumbnails(std::make_shared<media::ThumbnailCache>());
    o.message_cache = media::forbrowse::Messages(std::make_shared<media::MessageContentCache>());
    browser_ = std::make_unique<Browser>(o);
    mp4_ = Mp4();
  }
  void TearDown() override {
    // Closed before the fixture's teardown, because the stream cache directory lies under the
    // fixture's root_.
    hls_->Close();
    BrowseFixture::TearDown();
  }

  std::shared_ptr<media::StreamingManager> hls_;
  std::unique_ptr<Browser> browser_;
  std::string mp4_;
};

TEST_F(RealMediaTest, DriveVideo) {
  PutFolder("R", 1, "");
  PutFile("vid", 1, "R", mp4_, "clip.mp4");
  PutFile("txt", 1, "R", "words", "a.txt");
  Snapshot(M365Service::kDrive, 1);
  // Nothing changes between the two snapshots, so a request at version 2 must resolve to the
  // content stored at version 1.
  Snapshot(M365Service::kDrive, 2);
  // The media call only looks for a finished stream set and does not start one. It must therefore
  // come before the manifest call, which makes the set; the same media call succeeds afterwards.
  EXPECT_THAT(browser_->GetOneDriveHLSMedia(Ctx(), task_id_, "u1", "vid", 2), ErrorIs(media::kErrHLSNotReady));
  auto manifest = browser_->GetOneDriveHLSManifest(Ctx(), task_id_, "u1", "vid", 2);
  ASSERT_THAT(manifest, IsOk());
  EXPECT_EQ(manifest->key, media::BuildCacheKey(task_id_, "u1", "vid", 1));  // the version the content was stored at
  EXPECT_TRUE(fs::is_regular_file(manifest->path));
  auto media_path = browser_->GetOneDriveHLSMedia(Ctx(), task_id_, "u1", "vid", 2);
  ASSERT_THAT(media_path, IsOk());
  EXPECT_TRUE(fs::is_regular_file(*media_path));

  auto text = browser_->GetOneDriveHLSManifest(Ctx(), task_id_, "u1", "txt", 1);
  ASSERT_FALSE(text);  // the probe refuses a file that is no media
  EXPECT_TRUE(text.error().message().starts_with("get HLS manifest: ")) << text.error().message();
}

TEST_F(RealMediaTest, MailAttachmentVideoAndCachedThumbnail) {
  const std::string png = Png();
  // Base64 for a MIME body: bytes enter v from the right and leave in groups of six bits. For the
  // single byte "M" (01001101), 010011 gives "T", the remaining 01 is filled up to 010000 and
  // gives "Q", and padding makes it "TQ==".
  auto b64 = [](std::string_view in) {
    static constexpr char kA[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned v = 0;
    int bits = 0;
    for (unsigned char c : in) {
      // Old bits are never cleared: they shift out of the unsigned value, and the mask with 63
      // hides those still there.
      v = (v << 8) | c;
      bits += 8;
      while (bits >= 6) out.push_back(kA[(v >> (bits -= 6)) & 63]);
    }
    // Two or four bits can be left over; zeros on the right complete the last group.
    if (bits > 0) out.push_back(kA[(v << (6 - bits)) & 63]);
    while (out.size() % 4 != 0) out.push_back('=');
    std::string wrapped;
    // Encoded lines hold at most 76 characters, the MIME limit. The CRLF after the last one also
    // puts the following "--B" at the start of its own line.
    for (std::size_t p = 0; p < out.size(); p += 76) wrapped += out.substr(p, 76) + "\r\n";
    return wrapped;
  };
  const std::string mime =
      "Subject: Clip\r\nDate: Tue, 5 Mar 2024 08:30:00 +0100\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n"
      "--B\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n"
      "--B\r\nContent-Type: video/mp4; name=\"clip.mp4\"\r\nContent-Transfer-Encoding: base64\r\n"
      "Content-Disposition: attachment; filename=\"clip.mp4\"\r\n\r\n" +
      b64(mp4_) +
      "--B\r\nContent-Type: image/png; name=\"pic.png\"\r\nContent-Transfer-Encoding: base64\r\n"
      "Content-Disposition: attachment; filename=\"pic.png\"\r\n\r\n" +
      b64(png) + "--B--\r\n";
  AddFolder("inbox", "Inbox", "", 1);
  AddMessage("m1", "inbox", 1, mime, "Clip");
  Snapshot(M365Service::kMailbox, 1);

  auto m = browser_->GetMailboxMessage(Ctx(), task_id_, "u1", "m1", 1);
  ASSERT_THAT(m, IsOk());
  std::map<std::string, std::string> ids;
  // Attachment ids come from the parsed message, so they are looked up by file name instead of
  // being written into the test.
  for (const auto& a : m->attachments) ids[a.filename] = a.id;
  ASSERT_TRUE(ids.contains("clip.mp4") && ids.contains("pic.png"));

  auto manifest = browser_->GetMailboxAttachmentHLSManifest(Ctx(), task_id_, "u1", "m1", ids["clip.mp4"], 1);
  ASSERT_THAT(manifest, IsOk());
  // The key joins message id and attachment id with "-", which keeps the streams of two
  // attachments of one message apart.
  EXPECT_EQ(manifest->key, media::BuildCacheKey(task_id_, "u1", "m1-" + ids["clip.mp4"], 1));
  EXPECT_TRUE(fs::is_regular_file(manifest->path));
  EXPECT_THAT(browser_->GetMailboxAttachmentHLSMedia(Ctx(), task_id_, "u1", "m1", ids["clip.mp4"], 1), IsOk());

  auto first = browser_->GetMailboxAttachmentThumbnail(Ctx(), task_id_, "u1", "m1", ids["pic.png"], 1);
  ASSERT_THAT(first, IsOk());
  auto again = browser_->GetMailboxAttachmentThumbnail(Ctx(), task_id_, "u1", "m1", ids["pic.png"], 1);
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(**again, **first);
  // Two requests but one generator run: the second thumbnail came from the cache.
  EXPECT_EQ(generator_->runs.load(), 1);
}

}  // namespace
}  // namespace tavix::m365backup::browse::testing
