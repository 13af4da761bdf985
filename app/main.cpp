// halyard-demo: the demo window on the local test services (see scripts/demo).
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "app/AppErrors.h"
#include "app/AppSupport.h"
#include "app/FHTTP2_Client.h"
#include "app/QtDispatch.h"
#include "app/Screenshots.h"

int main(int argc, char** argv) {
  // Arguments after the program name only.
  std::vector<std::string> args(argv + 1, argv + argc);
  TAppConfig config;
  try {
    config = TAppConfig::FromArguments(args);
  } catch (const std::exception& E) {
    std::fprintf(stderr, "halyard-demo: %s\n%s", E.what(), TAppConfig::Usage());
    // Exit code 2 for bad arguments, kept apart from the 1 that a failed screenshot run returns.
    return 2;
  }
  if (config.Help) {
    std::fputs(TAppConfig::Usage(), stdout);
    return 0;
  }
  // The screenshots need no display.
  if (!config.ScreenshotsDir.empty() && !std::getenv("QT_QPA_PLATFORM"))
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  SetCurrentAppConfig(config);
  THalyardApplication app(argc, argv);
  TQtDispatch dispatch;
  dispatch.Install();
  int rc = 0;
  {
    // Scoped so the window is destroyed before dispatch and app, which were created earlier and
    // are destroyed later.
    TFRMHTTP2_Client window(config);
    window.show();
    if (!config.ScreenshotsDir.empty()) {
      // A zero-delay timer fires only once app.exec() runs the event loop; closing the window
      // afterwards ends exec.
      QTimer::singleShot(0, &window, [&] {
        rc = RunScreenshots(window, QString::fromStdString(config.ScreenshotsDir));
        window.close();
      });
    }
    const int loop = app.exec();
    // In screenshots mode the exit code comes from RunScreenshots and not from the event loop.
    if (config.ScreenshotsDir.empty()) rc = loop;
    window.StopAll();
  }
  return rc;
}
