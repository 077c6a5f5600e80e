#pragma once
// A modal message box with an OK button and no owner window. With a display
// (DISPLAY set and xmessage available) it shows a real window and returns when
// the user dismisses it; without one the caption and text go to the debug
// output, so headless hosts and tests never block. Ordinary threads only.
namespace norix::asio {

void showMessageBox(const char* text, const char* caption);

}  // namespace norix::asio
