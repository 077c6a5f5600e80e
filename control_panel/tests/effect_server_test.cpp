// The effect library's HTTP client: the request bytes on the wire, the chunk
// decoder and the plain body rule over tables of answers, and fetchServerXml
// against a tiny server on loopback that answers plainly or in chunks, never
// answers, falls silent, closes at once or sends more than the buffer holds.
#include <gtest/gtest.h>

#include <chrono>
#include <stdlib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/ini_file.h"
#include "control_panel/library/server_fetch.h"
#include "control_panel/library/server_list.h"
#include "control_panel/library/xml_guard.h"
#include "control_panel/tests/http_test_server.h"

namespace norix::panel {
namespace {

using testing::LoopbackHttpServer;
using namespace std::string_literals;

// Goes through fromUTF8 because the expected names hold Chinese text, and juce::String's plain
// const char* constructor is meant for ASCII only.
juce::StringArray strings(std::initializer_list<const char*> utf8) {
  juce::StringArray list;
  for (const char* s : utf8) list.add(juce::String::fromUTF8(s));
  return list;
}

// The raw string starts right at the parenthesis because an XML declaration must be the first
// thing in the text. The first item is padded with spaces, and the second category and its item
// each hold a space, so trimming and look-up by a name with a space both have something to work
// on.
const std::string kList = R"(<?xml version="1.0" encoding="UTF-8"?>
<effect>
  <category description="混响"><item> 房间 </item><item>大厅</item></category>
  <category description="my cat"><item>a b</item></category>
</effect>
)";

// What follows the request line and the Host line in each request, ending with the blank line that
// closes the headers. It is compared byte for byte, so the uneven spacing after the colons is part
// of the expectation.
constexpr char kFixedBlock[] =
    "Cache-Control: max-age=0\r\nContent-type: application/xml;charset=utf-8\r\nAccept-Language:zh-CN,zh;q=0.8\r\n"
    "Connection: close\r\nAccept:text/html,application/xhtml+xml,application/xml;q=0.9,image/webp,*/*;q=0.8\r\n\r\n";

// Points the debug output at a file of this process's own and reads it back, so a test can tell
// which way a fetch went when the result alone, often a null pointer, does not say. The process id
// in the file name keeps test processes running at the same time apart. FetchServerXml is an alias
// of this class, which makes the alias the suite name in TEST_F.
class DebugLog : public ::testing::Test {
 protected:
  // The file is removed before the variable is set, so lines left by an earlier process with the
  // same id cannot satisfy a check.
  void SetUp() override {
    path_ = (std::filesystem::temp_directory_path() / ("effect-server-test-" + std::to_string(::getpid()) + ".log")).string();
    std::filesystem::remove(path_);
    setenv("NORIX_DEBUG_LOG", path_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("NORIX_DEBUG_LOG");
    std::filesystem::remove(path_);
  }
  // Reads the file anew at each call, so lines added since the last call are seen. A file that
  // does not exist gives an empty list. std::getline drops only the "\n", so a line logged with
  // "\r\n" keeps its "\r"; checks for request text must therefore end in "\r".
  std::vector<std::string> lines() const {
    std::ifstream in(path_);
    std::vector<std::string> result;
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
  }
  // Compares whole lines, not parts of them. This matters for "chunked" and "not chunked": with a
  // substring search the second would also satisfy a check for the first.
  bool logged(const std::string& line) const {
    for (const std::string& l : lines())
      if (l == line) return true;
    return false;
  }
  std::string path_;
};

// Each expected request is the case's own request line and Host line followed by kFixedBlock. The
// Host line carries the port even when it is the default 80. As only spaces are rewritten, "my
// cat" becomes "my%20cat" while the "%" in "1%" goes out unchanged.
TEST(ServerRequest, BytesAsSentForEachAddressAndPath) {
  struct Case {
    const char* address;
    const char* path;
    std::string firstLines;
  } cases[] = {
      {"effects.example.com", "/NorixUploadFile/R600/list.xml",
       "GET /NorixUploadFile/R600/list.xml HTTP/1.1\r\nHost: effects.example.com:80\r\n"},
      // Spaces only are escaped; Chinese goes out as raw UTF-8, "%" stays.
      {"effects.example.com", "/NorixUploadFile/R600/my cat/混响 1%.filtergraph",
       "GET /NorixUploadFile/R600/my%20cat/\xe6\xb7\xb7\xe5\x93\x8d%201%.filtergraph HTTP/1.1\r\n"
       "Host: effects.example.com:80\r\n"},
      {"127.0.0.1:8080", "/a", "GET /a HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n"},
      // Not a port: the whole text is the host name, port 80.
      {"host:http", "/a", "GET /a HTTP/1.1\r\nHost: host:http:80\r\n"},
      {"host:70000", "/a", "GET /a HTTP/1.1\r\nHost: host:70000:80\r\n"},
  };
  for (const Case& c : cases) {
    const ServerAddress address = parseServerAddress(c.address);
    EXPECT_EQ(buildServerRequest(address, escapeServerPath(c.path)), c.firstLines + kFixedBlock) << c.address << c.path;
  }
  // The split itself is checked as well, because the request text cannot show it: "host:http" with
  // port 80 and "host" with some other port text would both merely print as a Host line.
  EXPECT_EQ(parseServerAddress("127.0.0.1:8080").port, 8080);
  EXPECT_EQ(parseServerAddress("127.0.0.1:8080").host, "127.0.0.1");
  EXPECT_EQ(parseServerAddress("effects.example.com").port, 80);
}

// A piece is clipped to the bytes that are there. "ff" asks for 255 with 26 left and yields those
// 26; "40" asks for 64 with 3 left and yields "abc". A zero size, a size that does not parse or
// the end of the bytes stops the decoder, and what was gathered up to then is the body, so a cut
// answer still gives its first part instead of an error.
TEST(ServerAnswer, BodyOfEachForm) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string xml26 = "<?xml version=\"1.0\"?><a/>\n";  // 0x1a bytes
  // The cases write this length by hand as "1a" and "1A". If the text is edited without them, the
  // test stops here instead of failing in many confusing ways: 21 bytes of declaration, 4 of
  // element and 1 newline make 26.
  ASSERT_EQ(xml26.size(), 0x1au);
  struct Case {
    const char* why;
    std::string received;
    // Whether the word was found in the received bytes, in lower case only. The bare input
    // "chunked" therefore sets it although there are no headers, and "X: Chunked" does not.
    bool chunked;
    std::string body;
  } cases[] = {
      {"sizes 1a, 5 and 0: the 31 bytes in order", head + "1a\r\n" + xml26 + "\r\n5\r\n<!---\r\n0\r\n\r\n", true,
       xml26 + "<!---"},
      {"upper-case hex digits", head + "1A\r\n" + xml26 + "\r\n5\r\nABCDE\r\n0\r\n\r\n", true, xml26 + "ABCDE"},
      {"plain: headers before the declaration dropped", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n<?xml x?>", false,
       "<?xml x?>"},
      {"plain without a declaration: everything", "HTTP/1.1 404 Not Found\r\n\r\nno", false,
       "HTTP/1.1 404 Not Found\r\n\r\nno"},
      {"nothing received", "", false, ""},
      {"a size past the end: the body ends with what came", head + "ff\r\n" + xml26, true, xml26},
      {"a later size past the end", head + "1a\r\n" + xml26 + "\r\n40\r\nabc", true, xml26 + "abc"},
      {"a size line that does not parse ends the body", head + "1a\r\n" + xml26 + "\r\nzz\r\nabc\r\n0\r\n\r\n", true,
       xml26},
      {"a first size that does not parse: empty", head + "q\r\n" + xml26, true, ""},
      {"first size zero: empty", head + "0\r\n" + xml26, true, ""},
      {"the bytes end right after a piece", head + "1a\r\n" + xml26, true, xml26},
      {"the bytes end inside the CRLF after a piece", head + "1a\r\n" + xml26 + "\r", true, xml26},
      {"the bytes end after a size line's digits", head + "1a\r\n" + xml26 + "\r\n5", true, xml26},
      {"a huge size saturates and stays inside", head + "1a\r\n" + xml26 + "\r\nffffffffffffffffffffff\r\nab", true,
       xml26 + "ab"},
      {"chunked with no declaration stays inside", "chunked", true, ""},
      {"\"chunked\" anywhere, exact case", "HTTP/1.1 200 OK\r\nX: Chunked\r\n\r\n<?x?>", false, "<?x?>"},
  };
  for (const Case& c : cases) {
    const ResponseBody r = responseBody(c.received);
    EXPECT_EQ(r.chunked, c.chunked) << c.why;
    EXPECT_EQ(r.body, c.body) << c.why;
  }
  // The s suffix makes a string of all 5 bytes. A plain literal would already end at the zero when
  // converted, and the check would pass without bodyText cutting anything.
  EXPECT_EQ(bodyText("ab\0cd"s), "ab");
}

TEST(ServerAnswer, WhatTheParserIsGiven) {
  // Names no transfer coding, so the plain rule applies and the parser's text starts at the
  // declaration in each body.
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  struct Case {
    const char* why;
    std::string body;
    // False stands for a null result, whether the text is refused before parsing or by the parser.
    // The zero byte case holds 28 bytes: 21 of declaration, 4 of "<e/>", the zero and "<j". It
    // parses only because the text ends at the zero; the stray "<j" would otherwise spoil it.
    bool parses;
  } cases[] = {
      {"a list with a comment and CDATA", "<?xml version=\"1.0\"?><!-- x --><effect><category description=\"a\">"
                                          "<i><![CDATA[b]]></i></category></effect>", true},
      {"the root's own children 256 deep", "<?xml version=\"1.0\"?>" + [] {
         std::string s;
         // The outermost of these is the root itself. 256 open elements is the deepest nesting
         // accepted; the next case opens one more and is refused, which pins the limit from both
         // sides.
         for (int i = 0; i < 256; ++i) s += "<a>";
         for (int i = 0; i < 256; ++i) s += "</a>";
         return s;
       }(), true},
      {"257 deep", "<?xml version=\"1.0\"?>" + [] {
         std::string s;
         for (int i = 0; i < 257; ++i) s += "<a>";
         for (int i = 0; i < 257; ++i) s += "</a>";
         return s;
       }(), false},
      {"empty elements do not nest", "<?xml version=\"1.0\"?><e>" + [] {
         std::string s;
         // 1000 is far above the accepted depth of 256, so a depth counter that went up for "<a/>"
         // without coming down again would refuse this text.
         for (int i = 0; i < 1000; ++i) s += "<a/>";
         return s;
       }() + "</e>", true},
      {"a processing instruction between elements", "<?xml version=\"1.0\"?><e><?p?><a/></e>", false},
      {"a zero byte ends the text", std::string("<?xml version=\"1.0\"?><e/>\0<junk", 28), true},
      {"complete character references", "<?xml version=\"1.0\"?><effect><category description=\"&#x41;&#66;\"/>"
                                        "&#X4f;</effect>", true},
      {"a character reference cut off by the end", "<?xml version=\"1.0\"?><effect>&#x4", false},
      {"one cut off by the zero byte that ends the text",
       "<?xml version=\"1.0\"?><effect>&#X\0</effect>"s, false},
      {"one cut off by the end of an entity that is parsed again as markup",
       "<?xml version=\"1.0\"?><effect><e>&<f>&#x1;</e></effect>", false},
      {"an entity declared to be parsed as markup",
       "<?xml version=\"1.0\"?><!DOCTYPE effect [<!ENTITY e \"<a>&#x1\">]><effect>&e;</effect>", false},
      {"an escaped ampersand right before an element", "<?xml version=\"1.0\"?><effect>&amp;<a/></effect>", true},
      {"the last character of Unicode after an element",
       "<?xml version=\"1.0\"?><effect><category description=\"a\"/><a description=\"a\"><i><j/>&#x10FFFF;</i></a>"
       "</effect>", true},
      {"a hexadecimal digit written in two bytes ends the text (the parser reads it as a digit, then beyond)",
       "<?xml version=\"1.0\"?><x>s&#X55556\xC1\x82"s, false},
      {"a reference beyond Unicode after an element (a copy of the text would read beyond it)",
       "<?xml version=\"1.0\"?><effect><category description=\"a\"/><a description=\"a\"><i><j/>&#x1F80A80F;</i>"
       "</a></effect>", false},
  };
  // The headers go in front so that the whole way from received bytes to parsed document is run,
  // not the checks alone.
  for (const Case& c : cases) EXPECT_EQ(parseServerAnswer(head + c.body) != nullptr, c.parses) << c.why;
}

// The parser steps over whatever ends a hexadecimal reference's digits: only one
// that the text's end or a zero byte cuts off is refused.
TEST(ServerAnswer, CutOffHexReferences) {
  // "&#x4" followed by a zero byte and ";" counts as cut, because the zero ends the text before
  // the ";" is reached. "&#x4g" does not, as the "g" ends the digits. "&#x41;&#x" shows that the
  // search goes on after a complete reference, and "&#" is no hexadecimal reference without its
  // "x".
  const struct {
    std::string text;
    bool cut;
  } cases[] = {
      {"a&#x", true},
      {"a&#X41", true},
      {"&#x123456789", true},
      {"&#x4\0;"s, true},
      {"&#x;", false},
      {"&#x41;", false},
      {"&#x4g", false},
      {"&#", false},
      {"&#12", false},
      {"&#x41;&#x", true},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cutsHexReference(c.text), c.cut) << c.text;
}

// Characters written in more bytes than they need, of each length, and the shortest forms.
TEST(ServerAnswer, OverlongSequences) {
  // C1 82 decodes to 1 * 64 + 2 = 0x42, the letter "B", which needs one byte; E0 81 82 and F0 80
  // 81 82 spell the same letter in three and four. The accepted C2 80, E0 A0 80 and F0 90 80 80
  // are 0x80, 0x800 and 0x10000, the smallest characters that need two, three and four bytes.
  // After a zero byte nothing is looked at, so the C1 82 there is not reported.
  const struct {
    std::string text;
    bool overlong;
  } cases[] = {
      {"\xC1\x82", true},          {"\xC0\xA6", true},         {"\xE0\x81\x82", true},
      {"\xF0\x80\x81\x82", true},  {"\xC2\x80", false},        {"\xE0\xA0\x80", false},
      {"\xF0\x90\x80\x80", false}, {"\xE6\xB7\xB7", false},    {"a\0\xC1\x82"s, false},
      {"plain", false},
  };
  // The texts hold raw and partly invalid bytes, so a failure prints them escaped.
  for (const auto& c : cases) EXPECT_EQ(hasOverlongSequence(c.text), c.overlong) << ::testing::PrintToString(c.text);
}

// The value of a reference as the parser reads it: decimal ones take the next 12 characters
// whatever they are, hexadecimal ones at most 8 digits; a 32-bit signed character.
TEST(ServerAnswer, ReferencesBeyondUnicode) {
  // The limit is 0x10FFFF, which is 1114111 in decimal. "&#x1F80A80F1;" is judged by its first 8
  // digits, 0x1F80A80F, and is beyond; "&#x0010FFFF0;" by 0x0010FFFF, which is exactly the last
  // character. FFFFFFFF read as a signed 32-bit number is -1, so a test for "too large" alone
  // would miss it. The two "scriptin" texts differ only in the last character: without it the text
  // stops too early for the parser to produce a character.
  const struct {
    std::string text;
    bool beyond;
    const char* why;
  } cases[] = {
      {"&#x10FFFF;", false, "the last character"},
      {"&#1114111;", false, "the last character, decimal"},
      {"&#x110000;", true, "the first value beyond"},
      {"&#1114112;", true, "the first value beyond, decimal"},
      {"&#xFFFFFFFF;", true, "a negative character"},
      {"&#x1F80A80F1;", true, "only 8 hexadecimal digits are read"},
      {"&#x0010FFFF0;", false, "8 digits, the ninth left"},
      {"&#x41 z", false, "digits ended by another character"},
      {"a&#2scriptin=\"\xe6\xb7\xb7\xe5\x93\x8d", true, "12 characters of anything read as digits (found by fuzzing)"},
      {"&#2scriptin=\"\xe6\xb7\xb7", false, "the text ends within the 12: nothing is written"},
      {"&#99999999999;", true, "decimal digits beyond"},
      {"&#1114112\0;"s, false, "a zero byte ends the text first"},
      {"&#x; &# &#a", false, "no digits"},
      {"", false, "empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(refersBeyondUnicode(c.text), c.beyond) << c.why;
}

TEST(ServerList, RulesOfTheListDocument) {
  // The tags are matched without regard to case, as EFFECT, Category and category all count. A
  // category is listed under its first attribute's value, whatever that attribute is called, but
  // its effects are looked up by "description". The numeric references in one description decode
  // to a real CR LF, which no plain spelling in the attribute would keep, since XML turns line
  // breaks there into spaces.
  const auto list = juce::parseXML(juce::String::fromUTF8(R"(<EFFECT>
    <Category description="混响"><e> 房间 </e><e>
      大厅
    </e>text</Category>
    <category name="second" description="均衡"><e>低切</e></category>
    <category description="均衡"><e>高切</e></category>
    <other description="遗漏"/>
    <category description="x&#13;&#10;Host: elsewhere"/>
    <category description="../up"/>
    <category description=".."/>
  </EFFECT>)"));
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(isEffectList(*list));
  int skipped = 0;
  EXPECT_EQ(serverCategories(*list, &skipped), strings({"混响", "second", "均衡"}))
      << "a name that would split the next request line or name another folder is left out";
  // The three are the name with the line break, "../up" and "..". The "other" element is not a
  // category and is not counted as skipped.
  EXPECT_EQ(skipped, 3);
  // The line breaks and spaces around an effect's name are trimmed, and the loose "text" beside
  // the elements adds no effect.
  EXPECT_EQ(serverEffects(*list, juce::String::fromUTF8("混响")),
            strings({"房间", "大厅"}));
  // "description" second: the first attribute names the category, which lists nothing.
  EXPECT_TRUE(serverEffects(*list, "second").isEmpty());
  // The first child whose description matches, whatever follows.
  EXPECT_EQ(serverEffects(*list, juce::String::fromUTF8("均衡")), juce::StringArray(juce::String::fromUTF8("低切")));
  EXPECT_TRUE(serverEffects(*list, juce::String::fromUTF8("遗漏")).isEmpty());
  EXPECT_FALSE(isEffectList(*juce::parseXML("<list/>")));

  // These names become parts of paths, so both kinds of slash, the colon and control characters
  // are refused anywhere in them, 0x7f included.
  for (const char* name : {"", ".", "..", "a/b", "a\\b", "c:d", "/", "\\", ":", "a\r\nb", "a\nb", "\t", "a\x7f"})
    EXPECT_FALSE(isUsableEffectName(juce::String::fromUTF8(name))) << name;
  // Only the exact names "." and ".." are special: "..." and a dot inside a name are ordinary.
  for (const char* name : {"房间", "a.b", "...", "a b"}) EXPECT_TRUE(isUsableEffectName(juce::String::fromUTF8(name))) << name;
}

// A list of `categories` categories of one effect each, as a hostile server could make it long.
std::unique_ptr<juce::XmlElement> longList(int categories) {
  // The numbered names are all different. With repeated names the first match would win, and the
  // later categories' effects would never be returned.
  std::string text = "<effect>";
  for (int i = 0; i < categories; ++i) {
    const std::string n = std::to_string(i);
    text += "<category description=\"c" + n + "\"><e>e" + n + "</e></category>";
  }
  return juce::parseXML(juce::String::fromUTF8((text + "</effect>").c_str()));
}

// Counts visited elements instead of measuring time, so the result does not depend on the machine.
// For 20,000 categories the expected count is 40,000; walking the children from the start for each
// look-up would come to about 200 million.
TEST(ServerList, EveryCategoryOfALongListIsLookedUpInWorkLinearInTheList) {
  // The first matching child still wins, a child without a description is passed over,
  // and a look-up that finds nothing visits nothing.
  const auto rules = juce::parseXML(R"(<effect><x/><category description="a"><e>1</e></category>
    <category description="a"><e>2</e></category><category name="b"><e>3</e></category></effect>)");
  ASSERT_NE(rules, nullptr);
  ServerEffects index(*rules);
  EXPECT_EQ(index.effects("a"), juce::StringArray("1"));
  // The index must give the same answer as the plain look-up, which also makes this the second
  // counted look-up of "a".
  EXPECT_EQ(index.effects("a"), serverEffects(*rules, "a"));
  EXPECT_TRUE(index.effects("b").isEmpty());
  EXPECT_EQ(index.visits(), 4u + 1u + 1u) << "the walk of the root's 4 children, and one effect each time \"a\" is looked up";

  // Looking up every category visits each element once, whatever the list's length: the
  // elements visited per category stay 2 (its own element, its effect) from 100 to 20,000.
  for (const int categories : {100, 2000, 20000}) {
    const auto list = longList(categories);
    ASSERT_NE(list, nullptr);
    const juce::StringArray names = serverCategories(*list);
    ASSERT_EQ(names.size(), categories);
    ServerEffects effects(*list);
    for (int i = 0; i < names.size(); ++i) ASSERT_EQ(effects.effects(names[i]), juce::StringArray("e" + juce::String(i)));
    EXPECT_EQ(effects.visits(), size_t(2 * categories)) << categories << " categories";
  }
}

using FetchServerXml = DebugLog;

TEST_F(FetchServerXml, PlainAndChunkedAnswersParse) {
  LoopbackHttpServer server;
  server.setAnswer("/NorixUploadFile/R600/list.xml", LoopbackHttpServer::plainAnswer(kList));
  // The pieces are 26 and 5 bytes and then the rest, so 0x1f = 31 bytes come before the last one.
  // Both cuts fall inside the 38-byte XML declaration, so a decoder that leaves size lines in the
  // text breaks the document at once.
  server.setAnswer("/chunked.xml", LoopbackHttpServer::chunkedAnswer(kList, {0x1a, 5, kList.size() - 0x1f}));
  for (const char* path : {"/NorixUploadFile/R600/list.xml", "/chunked.xml"}) {
    const auto list = fetchServerXml(server.address(), path);
    ASSERT_NE(list, nullptr) << path;
    EXPECT_EQ(serverEffects(*list, "my cat"), juce::StringArray("a b")) << path;
  }
  EXPECT_TRUE(logged("not chunked"));
  EXPECT_TRUE(logged("chunked"));
  EXPECT_TRUE(logged("first http package not zero"));
  EXPECT_TRUE(logged("GET /chunked.xml HTTP/1.1\r")) << "the request text goes to the debug output";
  // Has to be an ASSERT: the next check indexes the list.
  ASSERT_EQ(server.requests().size(), 2u);
  // The server's address includes its port, so the Host line repeats it as it is, with no ":80"
  // added.
  EXPECT_EQ(server.requests()[0], "GET /NorixUploadFile/R600/list.xml HTTP/1.1\r\nHost: " + server.address() + "\r\n" +
                                      kFixedBlock);
}

TEST_F(FetchServerXml, PathBytesOnTheWire) {
  LoopbackHttpServer server;
  // The result is not used, as no answer was set for this path; only the request the server
  // recorded matters.
  fetchServerXml(server.address(), juce::String::fromUTF8("/NorixUploadFile/R600/my 混响/a b.filtergraph"));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].substr(0, server.requests()[0].find("\r\n")),
            "GET /NorixUploadFile/R600/my%20\xe6\xb7\xb7\xe5\x93\x8d/a%20b.filtergraph HTTP/1.1");
}

// The log line tells the failures apart, since each gives the same null result. A server that
// accepts and then sends nothing, or closes, counts as connected: its empty answer gets as far as
// the parser and fails there.
TEST_F(FetchServerXml, FailuresGiveNone) {
  struct Case {
    const char* why;
    LoopbackHttpServer::Behaviour behaviour;
    std::string answer;
    const char* line;  // what the debug output says
  } cases[] = {
      {"a server that never takes the connection", LoopbackHttpServer::Behaviour::NeverAccept, "", "connect fail"},
      {"a server that takes it and stays silent", LoopbackHttpServer::Behaviour::Silent, "", "parse fail"},
      {"a server that closes at once", LoopbackHttpServer::Behaviour::CloseAtOnce, "", "parse fail"},
      {"a body that is no XML", LoopbackHttpServer::Behaviour::Answer, LoopbackHttpServer::plainAnswer("<?xml"),
       "parse fail"},
      {"a body that is no UTF-8", LoopbackHttpServer::Behaviour::Answer,
       LoopbackHttpServer::plainAnswer("<?xml version=\"1.0\"?><effect>\xff\xfe</effect>"), "parse fail"},
      {"a body nested beyond the parser's depth", LoopbackHttpServer::Behaviour::Answer,
       LoopbackHttpServer::plainAnswer([] {
         std::string deep = "<?xml version=\"1.0\"?>";
         // The elements are never closed, and their number is far beyond the accepted depth of
         // 256, so the text has to be turned away before a recursive parser goes down into it.
         for (int i = 0; i < 100000; ++i) deep += "<a>";
         return deep;
       }()),
       "parse fail"},
      // The framework's parser loops for ever on this one.
      {"a processing instruction followed by text inside an element", LoopbackHttpServer::Behaviour::Answer,
       LoopbackHttpServer::plainAnswer("<?xml version=\"1.0\"?><effect><?x?>text</effect>"), "parse fail"},
      {"a document type with entities", LoopbackHttpServer::Behaviour::Answer,
       LoopbackHttpServer::plainAnswer("<?xml version=\"1.0\"?><!DOCTYPE e [<!ENTITY a \"&a;&a;\">]><effect>&a;</effect>"),
       "parse fail"},
  };
  for (const Case& c : cases) {
    // Most cases expect the same "parse fail", so a line left from the case before would hide a
    // missing one.
    std::filesystem::remove(path_);
    LoopbackHttpServer server(c.behaviour);
    server.setFallback(c.answer);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(fetchServerXml(server.address(), "/x"), nullptr) << c.why;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << c.why << ": a limit ends the wait";
    EXPECT_TRUE(logged(c.line)) << c.why;
  }
  // Nothing listens at all.
  std::filesystem::remove(path_);
  // The temporary server is destroyed at the end of the next statement. Its port number was valid
  // a moment ago but has no listener any more, so the connection is refused instead of timing out.
  int port;
  { port = LoopbackHttpServer(LoopbackHttpServer::Behaviour::CloseAtOnce).port(); }
  EXPECT_EQ(fetchServerXml("127.0.0.1:" + std::to_string(port), "/x"), nullptr);
  EXPECT_TRUE(logged("connect fail"));
  EXPECT_FALSE(logged("GET /x HTTP/1.1\r")) << "no request text without a connection";
}

// The stop function says yes from its first call. The server never accepts, so only that answer
// can end the call within 2 seconds without waiting for the connection limit.
TEST_F(FetchServerXml, AStopRequestEndsTheWait) {
  LoopbackHttpServer server(LoopbackHttpServer::Behaviour::NeverAccept);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(fetchServerXml(server.address(), "/x", [] { return true; }), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

// At one byte each 100 ms the deadline of 1000 ms lets about 10 bytes through, well under the 100
// allowed here. The partial answer is returned, not dropped: running into the deadline after
// connecting is not reported as a failure.
TEST(ExchangeWithServer, ATricklingServerIsLeftAtTheDeadline) {
  LoopbackHttpServer server(LoopbackHttpServer::Behaviour::Trickle);
  server.setTrickle(100);  // never silent long enough for the idle limit
  server.setFallback(LoopbackHttpServer::plainAnswer(std::string(1000, 'x')));
  const auto start = std::chrono::steady_clock::now();
  const auto received =
      exchangeWithServer(parseServerAddress(server.address()), "GET / HTTP/1.1\r\n\r\n", {}, 1000);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(received.has_value());
  EXPECT_LT(received->size(), 100u) << "cut off: the answer takes over 100 s at this pace";
  EXPECT_LT(took, std::chrono::seconds(3)) << "left at the deadline, not when the server is done";
}

// An answer of more than 6 MiB is not an error: the call returns exactly the first
// kReceiveBufferBytes bytes, headers included, and leaves the rest.
TEST(ExchangeWithServer, AnAnswerBeyondTheBufferIsCut) {
  LoopbackHttpServer server;
  const std::string big = LoopbackHttpServer::plainAnswer(std::string(6 * 1024 * 1024, 'x'));
  server.setFallback(big);
  const auto received = exchangeWithServer(parseServerAddress(server.address()), "GET / HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->size(), kReceiveBufferBytes);
  EXPECT_EQ(*received, big.substr(0, kReceiveBufferBytes));
}

// scripts/run's demo server, on a program folder of its own: the list names
// the library's effects and each downloads as the file it was.
TEST(DemoEffectServer, ServesTheLibraryItIsGiven) {
  namespace fs = std::filesystem;
  const fs::path folder = fs::temp_directory_path() / ("demo-effect-server-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder / "effect" / fs::u8path("混响 网络"));
  const std::string graph = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<FILTERGRAPH/>\n";
  // The stream is a temporary, closed and flushed at the end of the statement, so the file is
  // complete before the server starts.
  std::ofstream(folder / "effect" / fs::u8path("混响 网络") / fs::u8path("大厅.filtergraph")) << graph;
  std::ofstream(folder / "effect" / "default.filtergraph") << graph;
  const std::string portFile = (folder / "port").string();
  // The exec makes the shell turn into the Python process, which keeps the forked process id.
  // Without it the SIGTERM could end only the shell and leave the server running. The quotes keep
  // paths with spaces in one piece.
  const std::string command = "exec python3 '" DEMO_EFFECT_SERVER "' --program-folder '" + folder.string() +
                              "' --port-file '" + portFile + "' --settings '" + (folder / "set.ini").string() +
                              "' 2>/dev/null >/dev/null";
  // The command is put together before the fork, so the child only sets its death signal and
  // executes. If that fails it leaves through _exit, which runs none of the test program's own
  // clean-up in the copy.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The server ends with the test, also when the test is killed.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Stops the server on every way out of the test, including the early return of a failed ASSERT,
  // and waits for it so that no zombie process is left.
  struct Stop {
    pid_t pid;
    ~Stop() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } stop{pid};
  std::string port;
  // Waits up to 100 * 100 ms = 10 s. Reading from a file that is not there yet leaves the string
  // empty, so the loop simply tries again.
  for (int i = 0; i < 100 && port.empty(); ++i) {
    ::usleep(100 * 1000);
    std::ifstream(portFile) >> port;
  }
  ASSERT_FALSE(port.empty()) << "the demo server listens";
  EXPECT_EQ(ini::getString((folder / "set.ini").string(), "server", "addr", ""), "127.0.0.1:" + port);
  const std::string address = "127.0.0.1:" + port;
  const auto list = fetchServerXml(address, kServerListPath);
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(isEffectList(*list));
  // The second category is not a folder made above: the server adds it with one effect of its own,
  // and the loop below checks that this one downloads too.
  EXPECT_EQ(serverCategories(*list), strings({"混响 网络", "演示"}));
  EXPECT_EQ(serverEffects(*list, juce::String::fromUTF8("混响 网络")), strings({"大厅"}));
  EXPECT_EQ(serverEffects(*list, juce::String::fromUTF8("演示")), strings({"直通"}));
  // The first pair has a space and Chinese characters in its path, so it downloads only if the
  // server undoes the "%20" and takes the raw UTF-8 bytes as sent.
  for (const auto& [category, effect] : {std::pair{"混响 网络", "大厅"}, std::pair{"演示", "直通"}}) {
    const auto file = fetchServerXml(address, serverEffectPath(juce::String::fromUTF8(category), juce::String::fromUTF8(effect)));
    ASSERT_NE(file, nullptr) << category;
    EXPECT_EQ(file->getTagName(), "FILTERGRAPH") << category;
  }
  fs::remove_all(folder);
}

}  // namespace
}  // namespace norix::panel
