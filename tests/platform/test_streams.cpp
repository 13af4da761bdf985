/*
 * Tests the stream classes: position, size and short or exact reads of a memory stream, copying
 * between streams, the encoding of string streams, the open modes and error messages of file
 * streams, and saving and loading a memory stream. FileStreamTest gives each test a temporary
 * folder and removes it afterwards.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "platform/Classes.h"

TEST(MemoryStream, WriteSeekReadAndSize) {
  TMemoryStream m;
  m.WriteBuffer("hello world", 11);
  EXPECT_EQ(m.Size(), 11);
  EXPECT_EQ(m.Position(), 11);
  m.SetPosition(6);
  char buf[8] = {};
  // Position 6 of 11 leaves five bytes; buf stays zero after them, so it compares as a C string.
  EXPECT_EQ(m.Read(buf, 8), 5);  // short read at the end
  EXPECT_STREQ(buf, "world");
  // Five bytes back from the end of 11 is position 6, the 'w'.
  m.Seek(-5, soEnd);
  m.WriteBuffer("W", 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.Memory()), 11), "hello World");
  m.SetPosition(20);  // writing past the end zero-fills the gap
  m.WriteBuffer("!", 1);
  EXPECT_EQ(m.Size(), 21);
  // Bytes 11 to 19 are the filled gap; 15 lies inside it.
  EXPECT_EQ(m.Memory()[15], 0);
  m.SetSize(3);
  // Shrinking below the position pulls the position back to the new size.
  EXPECT_EQ(m.Position(), 3);
  m.SetPosition(0);
  // Only three bytes remain, and ReadBuffer throws where Read would return a short count.
  EXPECT_THROW(m.ReadBuffer(buf, 4), EReadError);
}

TEST(MemoryStream, CopyFromWholeSourceOrCount) {
  TBytesStream src(TIdBytes{1, 2, 3, 4, 5});
  src.SetPosition(3);
  TMemoryStream dst;
  dst.WriteBuffer("\x09", 1);
  // Count 0 ignores the source position 3 and copies all five bytes, after the 9 already written.
  EXPECT_EQ(dst.CopyFrom(src, 0), 5);  // 0 copies all of the source from its start
  src.SetPosition(1);
  // From position 1, two bytes: 2 and 3.
  EXPECT_EQ(dst.CopyFrom(src, 2), 2);
  dst.SetPosition(0);
  EXPECT_EQ(dst.ReadRemaining(), (TIdBytes{9, 1, 2, 3, 4, 5, 2, 3}));
  src.SetPosition(4);
  // Position 4 leaves one byte of the two asked for.
  EXPECT_THROW(dst.CopyFrom(src, 2), EReadError);
}

TEST(StringStream, TextGoesThroughLatin1ByDefault) {
  TStringStream s("caf\xC3\xA9 \xE2\x82\xAC");  // "café €": € is outside Latin-1
  // é becomes its single Latin-1 octet and € becomes '?'.
  EXPECT_EQ(s.Bytes(), (TIdBytes{'c', 'a', 'f', 0xE9, ' ', '?'}));
  EXPECT_EQ(s.DataString(), "caf\xC3\xA9 ?");
  TStringStream u("caf\xC3\xA9", seUTF8);
  // In UTF-8, é takes two bytes, so five in all.
  EXPECT_EQ(u.Size(), 5);
  EXPECT_EQ(u.ReadString(100), "caf\xC3\xA9");
}

class FileStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps runs that share a temporary directory apart.
    dir = std::filesystem::temp_directory_path() / ("halyard-fs-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
};

TEST_F(FileStreamTest, CreateOpenAppend) {
  std::string name = (dir / "f.bin").string();
  {
    TFileStream f(name, fmCreate);
    f.WriteBuffer("abc", 3);
  }
  {
    auto f = TFileStream::OpenAppend(name);
    f->WriteBuffer("de", 2);
  }
  TFileStream r(name, fmOpenRead);
  EXPECT_EQ(r.Size(), 5);
  EXPECT_EQ(r.ReadRemaining(), (TIdBytes{'a', 'b', 'c', 'd', 'e'}));
  {
    TFileStream f(name, fmCreate);  // create truncates
  }
  EXPECT_EQ(TFileStream(name, fmOpenRead).Size(), 0);
  auto appended = TFileStream::OpenAppend((dir / "new.log").string());  // append creates
  EXPECT_EQ(appended->Position(), 0);
}

TEST_F(FileStreamTest, ErrorsNameTheFile) {
  std::string missing = (dir / "missing.bin").string();
  try {
    TFileStream f(missing, fmOpenRead);
    FAIL();
  } catch (const EFOpenError& e) {
    // rfind from position 0 returning 0 means the message starts with that text.
    EXPECT_EQ(std::string(e.what()).rfind("Cannot open file \"" + missing + "\". ", 0), 0u) << e.what();
  }
  // A parent folder that does not exist makes creation fail.
  EXPECT_THROW(TFileStream((dir / "no/such/dir").string(), fmCreate), EFCreateError);
}

TEST_F(FileStreamTest, MemoryStreamSavesAndLoads) {
  std::string name = (dir / "m.bin").string();
  TMemoryStream m;
  m.WriteBuffer("payload", 7);
  m.SaveToFile(name);
  TMemoryStream back;
  back.LoadFromFile(name);
  EXPECT_EQ(back.Size(), 7);
  EXPECT_EQ(back.Position(), 0);
}
