// Hotkey codes, their texts, the key-down rule of the keyboard hook, the
// hotkey file, and the player's level for the pad's volume.
#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <filesystem>
#include <fstream>

#include "control_panel/soundpad/hotkey_code.h"
#include "control_panel/soundpad/hotkey_map.h"
#include "control_panel/soundpad/player_binding.h"
#include "control_panel/tests/norixd_fixture.h"

namespace norix::panel {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps each byte as stored, which the exact comparisons need. A file that cannot be
// opened reads as an empty string.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A code holds the virtual key in its upper 16 bits and the modifiers in the lowest bits. The two
// texts differ in more than the keypad names: the button puts Alt before Ctrl, the dialog Ctrl
// before Alt and spells it "ALt", so neither function can stand in for the other.
TEST(HotkeyText, ButtonsAndTheCaptureDialogShowTheKeyAsTheOriginalFormatsIt) {
  const struct {
    HotkeyCode code;
    const char* button;
    const char* capture;
  } cases[] = {
      {0x610000, "小键盘1", "小键盘1"},
      {0x690000, "小键盘9", "小键盘9"},
      {0x600000, "`", "小键盘0"},  // keypad 0 is not one of the button's keypad keys: "%c" of 0x60
      {0x700000, "p", "p"},        // F1, the character with code 0x70
      {0x580000 | kHotkeyAlt | kHotkeyCtrl, "Alt+Ctrl+X", "Ctrl+ALt+X"},
      {0x410000 | kHotkeyShift | kHotkeyCtrl, "Ctrl+Shift+A", "Ctrl+Shift+A"},
      {0x630000 | kHotkeyShift, "Shift+小键盘3", "Shift+小键盘3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hotkeyButtonText(c.code), c.button) << std::hex << c.code;
    EXPECT_EQ(hotkeyCaptureText(c.code), c.capture) << std::hex << c.code;
  }
}

// The fields are the key's plain keysym, its shifted keysym, then Shift, Ctrl, Alt and Num Lock.
// Ctrl+Alt+X becomes 0x58 << 16 plus 2 for Ctrl and 1 for Alt, 0x580003, while Alt without Ctrl
// gives no code. On the keypad, Num Lock or Shift selects the digit, and Shift still adds its 4.
TEST(HotkeyKeyDown, OrdinaryKeyDownsGiveCodesSystemKeyDownsNone) {
  const struct {
    KeyDown key;
    std::optional<HotkeyCode> code;
    const char* why;
  } cases[] = {
      {{XK_KP_End, XK_KP_1, false, false, false, true}, 0x610000, "keypad 1 with Num Lock"},
      {{XK_KP_End, XK_KP_1, false, false, false, false}, 0x230000, "without Num Lock it is End"},
      {{XK_KP_End, XK_KP_1, true, false, false, false}, 0x610004, "Shift without Num Lock gives the digit"},
      {{XK_x, XK_X, false, true, true, false}, 0x580003, "Ctrl+Alt+X is an ordinary key-down"},
      {{XK_x, XK_X, false, false, true, false}, std::nullopt, "Alt+X is a system key-down"},
      {{XK_Alt_L, XK_Meta_L, false, false, true, false}, std::nullopt, "Alt itself, with Alt held"},
      {{XK_a, XK_A, true, false, false, false}, 0x410004, "Shift+A"},
      {{XK_F1, XK_F1, false, false, false, false}, 0x700000, "F1"},
      {{XK_F12, XK_F12, false, true, false, false}, 0x7B0002, "Ctrl+F12"},
      {{XK_1, XK_exclam, false, false, false, false}, 0x310000, "the digit row"},
      {{XK_space, XK_space, false, false, false, false}, 0x200000, "space"},
      {{XK_Control_L, XK_Control_L, false, false, false, false}, 0xA20000, "Ctrl itself"},
      {{0x1008FF11, 0x1008FF11, false, false, false, false}, std::nullopt, "a key without a virtual-key code"},
  };
  for (const auto& c : cases) EXPECT_EQ(hotkeyOfKeyDown(c.key), c.code) << c.why;
  EXPECT_EQ(virtualKeyOfKeysym(XK_KP_0), 0x60u);
  EXPECT_EQ(virtualKeyOfKeysym(XK_exclam), uint32_t('1')) << "a shifted symbol names its key";
}

TEST(HotkeyFile, WritesTheExactTextAndReadsItBack) {
  // Listed with the larger code first, yet the file has ascending codes: 0x580003 is 5767171 and
  // comes before 0x630000, 6488064. The number before the dot in a name is its length in bytes, 6
  // for the two Chinese characters in UTF-8.
  const HotkeyMap map = {{0x630000, "鼓点"}, {0x580003, "a"}};
  const std::string text = hotkeyFileText(map);
  EXPECT_EQ(text,
            "<?xml version=\"1.0\" encoding=\"UTF - 8\"?><hotkey>"
            "<item file=\"1.gA\"  key=\"5767171\" />"
            "<item file=\"6.oy6jmKXt\"  key=\"6488064\" />"
            "</hotkey>");
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(parseHotkeyFile(text), map) << "the declaration with \"UTF - 8\" is read";

  const std::string folder = testing::makeTemporaryFolder("hotkey-file");
  const std::string path = folder + "/setting/hotkey.xml";
  ASSERT_TRUE(writeHotkeyFile(path, map)) << "the missing folder is created";
  EXPECT_EQ(readAll(path), text) << "no byte-order mark, nothing else";
  const HotkeyMap back = readHotkeyFile(path);
  ASSERT_EQ(back, map);
  EXPECT_EQ(back.at(0x630000), "\xE9\xBC\x93\xE7\x82\xB9") << "the Chinese name byte for byte";
  // Writing an empty map replaces the earlier entries and still leaves a complete document with
  // its root element.
  ASSERT_TRUE(writeHotkeyFile(path, {}));
  EXPECT_EQ(readAll(path), "<?xml version=\"1.0\" encoding=\"UTF - 8\"?><hotkey></hotkey>");
  EXPECT_TRUE(readHotkeyFile(folder + "/missing.xml").empty());
  fs::remove_all(folder);
}

// The first attribute is taken as the encoded name and the second as the code, in the order they
// stand in the text.
TEST(HotkeyFile, ReadsChildrenOfAnyNameByAttributePosition) {
  const struct {
    const char* text;
    HotkeyMap map;
    const char* why;
  } cases[] = {
      {"<hotkey><x key='1.gA' file='65'/><y a=\"1.gA\" b=\" 66\"></y></hotkey>", {{65, "a"}, {66, "a"}},
       "names of elements and attributes do not matter, positions do"},
      {"<?xml version=\"1.0\"?><!-- c --><r><i a=\"1.gA\"/><i a=\"1.gA\" b=\"7\"><deep a=\"1.gA\" b=\"8\"/></i></r>",
       {{7, "a"}}, "an element with one attribute gives nothing; grandchildren are not entries"},
      {"<r><i a=\"1.gA\" b=\"-1\"/></r>", {{0xFFFFFFFF, "a"}}, "a decimal integer wraps to 32 bits"},
      {"<r><i a=\"garbage\" b=\"9\"/><i a=\"1.gA\" b=\"10\"/></r>", {{10, "a"}}, "an undecodable name is skipped"},
      {"<r><i a=\"1.gA\" b=\"5\"/><i a=\"1.hA\" b=\"5\"/></r>", {{5, "b"}}, "the later entry of a code wins"},
      {"<r><i a=\"891726001.gA\" b=\"5\"/><i a=\"2.gA\" b=\"6\"/><i a=\"2.gAA\" b=\"7\"/></r>", {{7, "a\x10"}},
       "a count the characters cannot carry is skipped, not decoded into a huge block"},
      {"<r>text<i a=\"1&#46;gA\" b=\"&#x35;\"/><![CDATA[<i/>]]></r>", {{5, "a"}}, "references and CDATA"},
  };
  // The counted names show the length check: a character carries 6 bits, so the two in "2.gA" hold
  // 12 bits, too few for two bytes, while the three in "2.gAA" hold 18 and are accepted.
  for (const auto& c : cases) EXPECT_EQ(parseHotkeyFile(c.text), c.map) << c.why;
  // Malformed text gives no map at all, which a caller can tell from a well-formed file without
  // entries. Even one bad spot, such as a repeated attribute or an unknown entity, rejects the
  // whole text.
  for (const char* broken : {"", "<r>", "<r><i a=\"1.gA\" b=\"5\"></r>", "<r></s>", "<r a=1/>", "<r/><r/>",
                             "<r a=\"x\" a=\"y\"/>", "<r><i a=\"&bogus;\"/></r>", "plain text"})
    EXPECT_EQ(parseHotkeyFile(broken), std::nullopt) << broken;
}

TEST(SoundPadVolume, TheSlidersVolumeMapsToThePlayersLevel) {
  const struct {
    int volume;
    int32_t level;
  } cases[] = {{-5, -10000}, {0, -10000}, {5, -3980}, {50, -3800}, {500, -2000}, {1000, 0}};
  for (const auto& c : cases) EXPECT_EQ(playerLevelOf(c.volume), c.level) << c.volume;
}

}  // namespace
}  // namespace norix::panel
