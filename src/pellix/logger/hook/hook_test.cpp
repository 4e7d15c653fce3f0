/*
 * Checks which levels the error hook names and that it copies matching entries to its writer
 * exactly as the topic's own output has them.
 */
#include "pellix/logger/hook/hook.h"

#include <gtest/gtest.h>

namespace pellix::logger::hook {
namespace {

TEST(ErrorHook, LevelsAreErrorFatalPanic) {
  EXPECT_EQ(New(std::make_shared<MemoryWriter>())->Levels(),
            (std::vector<Level>{Level::kError, Level::kFatal, Level::kPanic}));
}

TEST(ErrorHook, CopiesTheTopicLineOfErrorEntries) {
  auto topic_file = std::make_shared<MemoryWriter>();
  auto error_log = std::make_shared<MemoryWriter>();
  auto log = NewWithWriter(Level::kTrace, topic_file)->WithTopic("share");
  log->AddHook(New(error_log));
  log->Info("fine");
  log->Warn("odd");
  log->Error("broken {}", 1);
  EXPECT_THROW(log->Panic("worse"), PanicError);
  ASSERT_EQ(topic_file->Lines().size(), 4u);
  // Of the four topic lines, info and warn come first, so indexes 2 and 3 are the error and panic
  // entries, the only ones copied.
  EXPECT_EQ(error_log->Lines(), (std::vector<std::string>{topic_file->Lines()[2], topic_file->Lines()[3]}));
  EXPECT_NE(error_log->Lines()[0].find("[error] share - broken 1\n"), std::string::npos);
}

}  // namespace
}  // namespace pellix::logger::hook
