/*
 * Builds the request paths of the two tile pictures and reads a grid cell back from such a path,
 * so an answer can be placed by its path alone. The parsers accept only the shapes the builders
 * produce. Every number goes through ReadNumber, which rejects signs, extra characters and more
 * than nine digits.
 */
#include "app/tiles/TileGrid.h"

#include <charconv>
#include <cstdio>

#include "platform/DateTime.h"

namespace {

const std::string kPerformancePrefix = "/demo/img/http_test/h_";
const std::string kLatencyPrefix = "/gophertiles?";

// The whole of aText as a decimal number without sign, or nothing.
std::optional<int> ReadNumber(const std::string& aText) {
  // Nine digits always fit in an int, so from_chars cannot overflow here; the value < 0 check
  // turns away "-5", which from_chars would accept.
  if (aText.empty() || aText.size() > 9) return std::nullopt;
  int value = 0;
  const char* end = aText.data() + aText.size();
  auto [ptr, ec] = std::from_chars(aText.data(), end, value);
  if (ec != std::errc() || ptr != end || value < 0) return std::nullopt;
  return value;
}

}  // namespace

std::string PerformanceTilePath(int n) {
  char name[16];
  // "%.2d" pads to at least two digits: 7 gives "07", and 100 stays "100".
  std::snprintf(name, sizeof name, "%.2d", n);
  return kPerformancePrefix + name + ".jpg";
}

std::optional<int> PerformanceTileFromPath(const std::string& aPath) {
  if (aPath.compare(0, kPerformancePrefix.size(), kPerformancePrefix) != 0) return std::nullopt;
  const std::string name = aPath.substr(kPerformancePrefix.size());
  const size_t dot = name.find('.');
  if (dot == std::string::npos || name.substr(dot) != ".jpg") return std::nullopt;
  const std::optional<int> n = ReadNumber(name.substr(0, dot));
  if (!n || *n < 1 || *n > PerformanceTileCount) return std::nullopt;
  return n;
}

TTileCell PerformanceCell(int n) {
  // Tile 23: (22 % 10) * 50 = 100 across and (22 / 10) * 50 = 100 down, giving {100, 100}.
  return {PerformanceCellSize * ((n - 1) % 10), PerformanceCellSize * ((n - 1) / 10)};
}

std::string LatencyTilePath(int x, int y, const std::string& aStamp, int aLatencyMs) {
  return kLatencyPrefix + "x=" + std::to_string(x) + "&y=" + std::to_string(y) +
         "&cachebust=" + aStamp + "&latency=" + std::to_string(aLatencyMs);
}

std::optional<TTileCell> LatencyTileFromPath(const std::string& aPath) {
  if (aPath.compare(0, kLatencyPrefix.size(), kLatencyPrefix) != 0) return std::nullopt;
  std::optional<int> x, y;
  size_t start = kLatencyPrefix.size();
  // The <= still visits an empty last item after a trailing "&". After the final item end equals
  // the size, so start becomes size + 1 and the loop stops.
  while (start <= aPath.size()) {
    size_t end = aPath.find('&', start);
    if (end == std::string::npos) end = aPath.size();
    const std::string item = aPath.substr(start, end - start);
    const size_t eq = item.find('=');
    if (eq != std::string::npos) {
      const std::string name = item.substr(0, eq);
      // A repeated item overrides the earlier one, and a value that is not a number resets that
      // coordinate to nothing.
      if (name == "x") x = ReadNumber(item.substr(eq + 1));
      if (name == "y") y = ReadNumber(item.substr(eq + 1));
    }
    start = end + 1;
  }
  // ReadNumber never returns a negative value, so only the upper bounds need checking.
  if (!x || !y || *x >= LatencyColumns || *y >= LatencyRows) return std::nullopt;
  return LatencyCell(*x, *y);
}

TTileCell LatencyCell(int x, int y) { return {LatencyCellSize * x, LatencyCellSize * y}; }

std::string CacheBustStamp(TDateTime aMoment) {
  return FormatDateTime("yyyymmddhhnnsszzz", aMoment);
}
