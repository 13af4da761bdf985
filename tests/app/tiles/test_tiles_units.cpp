// Tile placement, request paths, the cache-busting stamp, half-scale JPEG decoding, and
// cancelling the HTTP/1.1 worker while a request hangs.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QtTest>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include <jpeglib.h>

#include "app/tiles/HTTP1_Thread.h"
#include "app/tiles/TileGrid.h"
#include "app/AppSupport.h"
#include "platform/DateTime.h"

// Registers std::string with Qt's meta-type system so it can be held in a QVariant, the form in
// which QTest data columns and signal spies carry values.
Q_DECLARE_METATYPE(std::string)

namespace {

// A baseline JPEG of aWidth x aHeight: four flat quadrants (red, green, blue, white).
std::vector<uint8_t> EncodeQuadrants(int aWidth, int aHeight) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  // The error manager is attached before jpeg_create_compress because libjpeg reports errors
  // through it from the first call on.
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // libjpeg allocates and grows the output buffer itself, then hands back its address and length
  // in out and size once compression finishes.
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = aWidth;
  cinfo.image_height = aHeight;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // jpeg_set_defaults reads in_color_space, so the colour space has to be set before this call.
  jpeg_set_defaults(&cinfo);
  // A high quality keeps the flat colours close enough to their targets for Near's tolerance after
  // a round trip.
  jpeg_set_quality(&cinfo, 95, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<uint8_t> row(aWidth * 3);
  while (cinfo.next_scanline < cinfo.image_height) {
    // Scanlines from aHeight / 2 onward form the bottom half; for 100 rows, rows 50 to 99.
    const bool bottom = cinfo.next_scanline >= static_cast<unsigned>(aHeight / 2);
    for (int x = 0; x < aWidth; ++x) {
      const bool right = x >= aWidth / 2;
      // Quadrant index: top-left 0 (red), top-right 1 (green), bottom-left 2 (blue), bottom-right
      // 3 (white). For example, x = 60 on row 20 gives 0 + 1 = 1, which is green.
      const int quadrant = (bottom ? 2 : 0) + (right ? 1 : 0);
      const uint8_t rgb[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
      std::copy(rgb[quadrant], rgb[quadrant] + 3, &row[x * 3]);
    }
    JSAMPROW p = row.data();
    jpeg_write_scanlines(&cinfo, &p, 1);
  }
  jpeg_finish_compress(&cinfo);
  // The encoded bytes are copied out before the malloc'd buffer is released with free.
  std::vector<uint8_t> jpeg(out, out + size);
  free(out);
  jpeg_destroy_compress(&cinfo);
  return jpeg;
}

// Each channel must come within 23 of its target to pass. 240 against 255 passes with a gap of 15;
// 230 fails with a gap of 25.
bool Near(QRgb aPixel, int r, int g, int b) {
  return std::abs(qRed(aPixel) - r) < 24 && std::abs(qGreen(aPixel) - g) < 24 &&
         std::abs(qBlue(aPixel) - b) < 24;
}

}  // namespace

class TTilesUnits : public QObject {
  Q_OBJECT
 private slots:
  // Tiles form a 10-wide grid of 50 px cells, numbered from 1. Tile 7 is index 6, giving x = 300
  // in row 0. Tile 11 is index 10, giving row 1, so y = 50. Numbers are zero-padded to two digits,
  // and 100 takes three.
  void performanceTiles_data() {
    QTest::addColumn<int>("n");
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("x");
    QTest::addColumn<int>("y");
    QTest::newRow("first") << 1 << "/demo/img/http_test/h_01.jpg" << 0 << 0;
    QTest::newRow("one digit") << 7 << "/demo/img/http_test/h_07.jpg" << 300 << 0;
    QTest::newRow("end of row") << 10 << "/demo/img/http_test/h_10.jpg" << 450 << 0;
    QTest::newRow("next row") << 11 << "/demo/img/http_test/h_11.jpg" << 0 << 50;
    QTest::newRow("three digits") << 100 << "/demo/img/http_test/h_100.jpg" << 450 << 450;
  }
  void performanceTiles() {
    QFETCH(int, n);
    QFETCH(QString, path);
    QFETCH(int, x);
    QFETCH(int, y);
    QCOMPARE(QString::fromStdString(PerformanceTilePath(n)), path);
    // A path parses back to the same tile number, so building and reading paths are tested as a
    // round trip.
    QCOMPARE(PerformanceTileFromPath(path.toStdString()), std::optional<int>(n));
    QVERIFY(PerformanceCell(n) == (TTileCell{x, y}));
  }

  // Answers that are not one of the 100 tiles never land in (or outside) the grid.
  void foreignPerformancePaths() {
    // The rejected paths are: 0 and 101, outside 1 to 100; a sign; trailing junk; the wrong
    // extension; an empty number; another folder; a number too large for int; and an empty path.
    for (const char* path :
         {"/demo/img/http_test/h_00.jpg", "/demo/img/http_test/h_101.jpg",
          "/demo/img/http_test/h_-1.jpg", "/demo/img/http_test/h_1x.jpg",
          "/demo/img/http_test/h_01.png", "/demo/img/http_test/h_.jpg", "/other/h_01.jpg",
          "/demo/img/http_test/h_99999999999.jpg", ""})
      QVERIFY2(!PerformanceTileFromPath(path), path);
  }

  // Latency tiles are 32 px: x = 14 gives 448 and y = 11 gives 352. The bad cases below show that
  // x runs from 0 to 14 and y from 0 to 11.
  void latencyTiles() {
    const std::string path = LatencyTilePath(14, 11, "20261213071500123", 30);
    QCOMPARE(QString::fromStdString(path),
             QString("/gophertiles?x=14&y=11&cachebust=20261213071500123&latency=30"));
    QVERIFY(LatencyTileFromPath(path) == (TTileCell{448, 352}));
    QVERIFY(LatencyTileFromPath(LatencyTilePath(0, 0, "1", 0)) == (TTileCell{0, 0}));
    // Order of the items does not matter; missing, malformed or out-of-grid ones do.
    QVERIFY(LatencyTileFromPath("/gophertiles?y=2&latency=0&x=3") == (TTileCell{96, 64}));
    // Each of these fails for a single reason: out of grid, a missing y, trailing junk, a sign, an
    // empty value, or the wrong endpoint.
    for (const char* bad : {"/gophertiles?x=15&y=0", "/gophertiles?x=0&y=12", "/gophertiles?x=1",
                            "/gophertiles?x=1x&y=1", "/gophertiles?x=-1&y=1", "/gophertiles?x=&y=1",
                            "/other?x=1&y=1"})
      QVERIFY2(!LatencyTileFromPath(bad), bad);
  }

  // The stamp is year, month, day, hour, minute and second at two digits each, plus milliseconds
  // padded to three, so 6 ms prints as 006 for 17 digits in all.
  void stamp() {
    QCOMPARE(QString::fromStdString(CacheBustStamp(EncodeDateTime(2026, 1, 2, 3, 4, 5, 6))),
             QString("20260102030405006"));
    QCOMPARE(QString::fromStdString(CacheBustStamp(EncodeDateTime(2026, 12, 31, 23, 59, 59, 999))),
             QString("20261231235959999"));
    // The current time can only be checked by shape, because its value changes on every run.
    const std::string now = CacheBustStamp(Now());
    QCOMPARE(now.size(), size_t(17));
    QVERIFY(now.find_first_not_of("0123456789") == std::string::npos);
  }

  // Decoding with denominator 2 halves each side, 100 to 50. The probes at 10 and 40 sit well
  // inside each 25 px quadrant, away from the edges where JPEG blends colours.
  void decodeHalfAndFullScale() {
    const std::vector<uint8_t> jpeg = EncodeQuadrants(100, 100);
    const QImage full = DecodeJpeg(jpeg.data(), jpeg.size(), 1);
    QCOMPARE(full.size(), QSize(100, 100));
    const QImage half = DecodeJpeg(jpeg.data(), jpeg.size(), 2);
    QCOMPARE(half.size(), QSize(50, 50));
    QVERIFY(Near(half.pixel(10, 10), 255, 0, 0));
    QVERIFY(Near(half.pixel(40, 10), 0, 255, 0));
    QVERIFY(Near(half.pixel(10, 40), 0, 0, 255));
    QVERIFY(Near(half.pixel(40, 40), 255, 255, 255));
  }

  // Damaged input raises instead of painting grey or reading past the data.
  void decodeRefusesDamagedInput() {
    const std::vector<uint8_t> jpeg = EncodeQuadrants(100, 100);
    // Keeping only the first half of the bytes cuts the stream off mid-scan.
    const std::vector<uint8_t> truncated(jpeg.begin(), jpeg.begin() + jpeg.size() / 2);
    const std::vector<uint8_t> html = {'<', 'h', 't', 'm', 'l', '>'};
    // The width is over MaxJpegSide while the height stays tiny, so only the size limit can trip.
    const std::vector<uint8_t> wide = EncodeQuadrants(MaxJpegSide + 8, 2);
    for (const auto* input : {&truncated, &html, &wide})
      QVERIFY_THROWS_EXCEPTION(EJpegError, DecodeJpeg(input->data(), input->size(), 2));
    QVERIFY_THROWS_EXCEPTION(EJpegError, DecodeJpeg(nullptr, 0, 2));
  }

  // A run waiting for an answer that never comes ends as soon as it is terminated (the read
  // time-out is far longer), and reports nothing afterwards.
  void terminateEndsAHangingRequest() {
    // The socket is bound to loopback with port 0, so the system picks a free port; getsockname
    // reads it back. The test never answers on it.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QVERIFY(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
    QVERIFY(listen(listener, 4) == 0);
    socklen_t len = sizeof addr;
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::string url =
        "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/demo/img/http_test/h_01.jpg";

    // Both counters are atomic because the callbacks run on the worker thread.
    std::atomic<int> tiles{0}, done{0};
    QElapsedTimer clock;
    {
      THTTP1_Thread thread({{url, {0, 0}}, {url, {50, 0}}}, 2, "");
      thread.OnTile = [&](const TTileCell&, const QImage&) { ++tiles; };
      thread.OnDone = [&](int, const std::string&) { ++done; };
      thread.Start();
      // Wait until the request is out and the worker reads.
      const int peer = accept(listener, nullptr, nullptr);
      QVERIFY(peer >= 0);
      char buffer[1024];
      QVERIFY(recv(peer, buffer, sizeof buffer, 0) > 0);
      clock.start();
      thread.Terminate();
      // The thread is joined inside the inner scope, so it has finished before the lambdas'
      // captured counters are read.
      thread.WaitFor();
      close(peer);
    }
    // Ending well within 5 s shows that Terminate cut the blocked read short instead of waiting
    // out its time-out.
    QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(tiles.load(), 0);
    QCOMPARE(done.load(), 0);
    close(listener);
  }
};

QTEST_MAIN(TTilesUnits)
#include "test_tiles_units.moc"
