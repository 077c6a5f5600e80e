// The panel's message boxes as a user meets them, under a private X server:
// the panel's own look with an icon that fits the box, Chinese buttons on
// every kind, and a modal window that is still on top once its box is gone.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "control_panel/shell/alerts.h"
#include "control_panel/shell/image_looks.h"
#include "control_panel/tests/gui_session.h"
#include "control_panel/tests/other_window.h"

namespace norix::panel {
namespace {

using testing::pumpUntil;

juce::String utf(const char* s) { return juce::String::fromUTF8(s); }


// The labels come in the order the buttons were added as children, and the cases below compare
// that order too: OK before Cancel.
juce::StringArray buttonTexts(juce::AlertWindow& box) {
  juce::StringArray texts;
  for (juce::Component* child : box.getChildren())
    if (auto* button = dynamic_cast<juce::TextButton*>(child)) texts.add(button->getButtonText());
  return texts;
}

// Returns null when no button carries the text. The button belongs to the box, so the pointer is
// good only while the box is open.
juce::TextButton* button(juce::AlertWindow& box, const juce::String& text) {
  for (juce::Component* child : box.getChildren())
    if (auto* b = dynamic_cast<juce::TextButton*>(child); b != nullptr && b->getButtonText() == text) return b;
  return nullptr;
}

// On X11 the peer's native handle is the window's id; 0 means the component has no window.
unsigned long xWindowOf(juce::Component& c) {
  return c.getPeer() != nullptr ? (unsigned long)(juce::pointer_sized_uint)c.getPeer()->getNativeHandle() : 0;
}

// Each case opens one box, checks its buttons and pixels, then presses a button and compares the
// answer that reaches the callback.
TEST(PanelAlerts, EveryKindOfBoxHasThePanelsLookAndChineseButtons) {
  const struct {
    const char* name;
    // Opens the box and passes on the user's answer. The info box takes no callback, so its case
    // reports true itself as soon as the box is shown.
    std::function<void(std::function<void(bool)>)> show;
    juce::StringArray buttons;
    const char* press;
    bool answer;
  } cases[] = {
      {"info", [](auto done) { showInfoAlert(utf("已保存。")); done(true); }, {utf("确定")}, "确定", true},
      {"warning", [](auto done) { showWarningAlert(utf("提示"), utf("缓冲过小可能导致声音断续。"), [done] { done(true); }); },
       {utf("确定")}, "确定", true},
      {"question", [](auto done) { askOkCancel(utf("提示"), utf("您确定要删除这个效果吗？"), done); },
       {utf("确定"), utf("取消")}, "取消", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empty until the callback has run, which keeps "no answer yet" apart from an answer of false.
    std::optional<bool> answer;
    c.show([&](bool ok) { answer = ok; });
    juce::AlertWindow* box = testing::openAlert();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(buttonTexts(*box), c.buttons);

    // Taken before the button press below, which closes the box.
    const juce::Image shot = box->createComponentSnapshot(box->getLocalBounds());
    testing::saveScreenshot(*box, std::string("alert_") + c.name + ".png");
    // The box's own surface at its corners and below its icon's square: an
    // icon larger than the box spills over them.
    for (juce::Point<int> p : {juce::Point<int>(4, 4), juce::Point<int>(70, 4), juce::Point<int>(4, 70),
                               juce::Point<int>(box->getWidth() - 4, 4)})
      EXPECT_EQ(shot.getPixelAt(p.x, p.y), kWindowColour) << p.toString();
    EXPECT_NE(shot.getPixelAt(30, 50), kWindowColour) << "the icon is drawn inside the box";

    juce::TextButton* b = button(*box, utf(c.press));
    ASSERT_NE(b, nullptr);
    b->triggerClick();
    EXPECT_TRUE(pumpUntil([&] { return answer.has_value(); }, 3000));
    // A missing answer counts as the opposite of the expected one, so it fails here: for the
    // question, nothing received reads as true against false.
    EXPECT_EQ(answer.value_or(!c.answer), c.answer);
  }
}

TEST(PanelAlerts, AModalWindowIsStillOnTopOfItsParentAfterItsBox) {
  juce::DocumentWindow parent("parent", kWindowColour, 0);
  parent.setBounds(50, 50, 600, 400);
  parent.setVisible(true);
  pumpUntil([&] { return parent.isShowing(); }, 2000);
  // This point lies at about (70, 350), left of where the child will open at x = 150, so the click
  // lands on the parent itself.
  testing::click(parent.getScreenBounds().getTopLeft() + juce::Point<int>(20, 300));
  auto child = std::make_unique<juce::DocumentWindow>("child", kWindowColour, 0);
  child->setBounds(150, 150, 300, 200);
  child->addToDesktop(juce::ComponentPeer::windowHasTitleBar);
  child->setVisible(true);
  // The last argument keeps JUCE from deleting the window when it is dismissed; the unique_ptr
  // stays its owner.
  child->enterModalState(true, nullptr, false);
  child->toFront(true);
  pumpUntil([&] { return child->isShowing(); }, 2000);

  showInfoAlert(utf("名字太长"));
  juce::AlertWindow* box = testing::openAlert();
  ASSERT_NE(box, nullptr);
  juce::TextButton* ok = button(*box, utf("确定"));
  ASSERT_NE(ok, nullptr);
  testing::click(*ok);
  // The box was modal above the child, so the child being the current modal component again shows
  // that the box has closed.
  ASSERT_TRUE(pumpUntil([&] { return juce::Component::getCurrentlyModalComponent() == child.get(); }, 3000));
  // Leaves time for any restacking that follows the closing before the order is read from the X
  // server.
  testing::pumpFor(300);
  testing::saveScreen("alert_modal_child_after_box.png");
  EXPECT_GT(testing::stackingIndex(xWindowOf(*child)), testing::stackingIndex(xWindowOf(parent)))
      << "the modal window is above the window it belongs to";
  child->exitModalState(0);
}

class Environment : public ::testing::Environment {
 public:
  // The GUI session must exist before the first test opens a window and last until the final one
  // has ended.
  void SetUp() override { session_ = std::make_unique<testing::GuiSession>(); }
  void TearDown() override { session_.reset(); }

 private:
  std::unique_ptr<testing::GuiSession> session_;
};

// Registered while globals are initialised, before the tests run. GoogleTest takes ownership of
// the environment, so nothing deletes it here.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

}  // namespace
}  // namespace norix::panel
