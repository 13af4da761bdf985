#pragma once
// The screenshots mode: shows each page, presses a representative button, waits for the
// answer and saves a PNG of the whole window per page.
#include <QString>

class TFRMHTTP2_Client;

// Saves the pictures into Dir (created when missing). Returns 0 when every page answered,
// 1 when one did not within its time (its picture is still saved).
int RunScreenshots(TFRMHTTP2_Client& Window, const QString& Dir);
