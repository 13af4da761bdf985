#pragma once
// Where the benchmark tiles come from and where they go: the request paths of both pictures,
// reading a tile's place back from the path its answer carries, and the cache-busting stamp.
#include <optional>
#include <string>

#include "platform/Types.h"

struct TTileCell {
  int X = 0;  // left edge in the picture, pixels
  int Y = 0;  // top edge
  bool operator==(const TTileCell&) const = default;
};

// Performance picture: 100 tiles, 10 x 10 cells of 50 pixels (tiles are decoded at half scale).
constexpr int PerformanceTileCount = 100;
constexpr int PerformanceCellSize = 50;
// Latency picture: 180 tiles, 15 wide and 12 high, cells of 32 pixels.
constexpr int LatencyColumns = 15;
constexpr int LatencyRows = 12;
constexpr int LatencyTileCount = LatencyColumns * LatencyRows;
constexpr int LatencyCellSize = 32;
constexpr int TilePictureSize = 500;

// Every tile request asks for pictures first.
inline constexpr const char* TileAccept = "image/*,*/*;q=0.8";

// "/demo/img/http_test/h_07.jpg" for n = 7, "h_100.jpg" for 100.
std::string PerformanceTilePath(int n);
// The tile number in a path made by PerformanceTilePath, or nothing for any other path
// (a number outside 1..100 included), so a stray answer never lands outside the grid.
std::optional<int> PerformanceTileFromPath(const std::string& aPath);
// Row (n - 1) div 10, column (n - 1) mod 10.
TTileCell PerformanceCell(int n);

// "/gophertiles?x=X&y=Y&cachebust=STAMP&latency=MS".
std::string LatencyTilePath(int x, int y, const std::string& aStamp, int aLatencyMs);
// x and y of a latency tile path (the items after "?" split at "&"), or nothing when either
// is missing, not a number, or outside the 15 x 12 grid.
std::optional<TTileCell> LatencyTileFromPath(const std::string& aPath);
TTileCell LatencyCell(int x, int y);

// The moment formatted "yyyymmddhhnnsszzz": 17 digits.
std::string CacheBustStamp(TDateTime aMoment);
