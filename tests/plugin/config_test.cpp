// The configuration text: tokens, the keys, and the configuration path.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "plugin/W6_Tokenizer.h"

namespace {

// One row of the short table: a configuration text with the path and index it must give. A row
// whose text sets no path or index expects "" or 0, the same values a scan of an empty text gives.
struct ConfigCase {
    const char* what;
    const char* text;
    const char* path;
    int32_t index;
};

// The rows fix the splitting and the key rules together. In the tab row the tokens are filename,
// /my, dir/y.so, index and 2: the tab splits, yet the quoted stretch goes on after it, or the
// closing quote would open a new one and swallow "index 2". A key takes the next token whatever it
// is, so "filename index 3" gives the path "index" and the 3 is skipped. The DEL literals are cut
// in two because a hex escape would take the following b as another digit.
const ConfigCase configCases[] = {
    {"path and index", "filename /x/y.so index 3", "/x/y.so", 3},
    {"line break", "filename /x/y.so\nindex 3\n", "/x/y.so", 3},
    {"CRLF and tabs", "filename\t/x/y.so\r\nindex\t3\r\n", "/x/y.so", 3},
    {"quoted blank", "filename \"/my dir/y.so\"", "/my dir/y.so", 0},
    {"tab inside quotes splits", "filename \"/my\tdir/y.so\" index 2", "/my", 2},
    {"UTF-8 letter in the path", "filename /home/j\xC3\xBCrgen/s.so index 1", "/home/j\xC3\xBCrgen/s.so", 1},
    {"quote between letters", "filename a\"b", "a", 0},
    {"unclosed quote takes the rest", "filename \"/a b index 2", "/a b index 2", 0},
    {"negative index", "index -2", "", -2},
    {"signed index", "index +7", "", 7},
    {"index without digits", "index abc", "", 0},
    {"digits then letters", "index 12abc", "", 12},
    {"other capitals", "Filename /x.so INDEX 4", "", 0},
    {"keys are whole words", "filenames /x.so file /y.so indexes 3", "", 0},
    {"second filename wins", "filename /a.so filename /b.so", "/b.so", 0},
    {"second index wins", "index 1 index 5", "", 5},
    {"key as last token", "index 4 filename", "", 4},
    {"key as value", "filename index 3", "index", 0},
    {"only separators", "  \"\" \n\r\n \"\"\t ", "", 0},
    {"empty", "", "", 0},
    {"DEL is content",
     "filename /a\x7F"
     "b",
     "/a\x7F"
     "b",
     0},
    {"junk skipped", "# comment filename /c.so ; index 9", "/c.so", 9},
};

// The short reading and the whole one agree on the path and the index.
void expectPathAndIndex(const char* text, const char* expectedPath, int32_t expectedIndex, const char* what) {
    W6_Tokenizer tokens;
    tokens.tokenize(text);
    // Both start at the values expected when a key is absent, so such a row passes whether the
    // scan writes a default or leaves them alone.
    const char* path = "";
    int32_t index = 0;
    W6_ScanConfigTokens(tokens, &path, &index);
    EXPECT_STREQ(path, expectedPath) << what;
    EXPECT_EQ(index, expectedIndex) << what;
    // The whole scan reads the same token list after the short one, so the short scan must leave
    // the tokens usable.
    W6_Config config;
    W6_ScanConfig(tokens, &config);
    EXPECT_STREQ(config.libraryPath, expectedPath) << what;
    EXPECT_EQ(config.descriptorIndex, expectedIndex) << what;
}

TEST(ConfigKeys, Table) {
    for (const auto& c : configCases) expectPathAndIndex(c.text, c.path, c.index, c.what);
}

// The whole configuration: the pairs are listed "key=value;" in order.
struct FullCase {
    // One row of the whole table. A channel of 0 means that none was set, and pairs is the text
    // listPairs must build.
    const char* what;
    const char* text;
    const char* path;
    int32_t index;
    int32_t channel;
    const char* pairs;
};

// A channel is read more strictly than an index: "12abc" counts as index 12 and "+7" as 7, but
// "2x" and "+4" are no channels and leave the earlier value standing. The accepted range is 1 to
// 16. 4294967297 is 2^32 + 1, which would pass as channel 1 if it were cut to 32 bits. A configure
// takes two tokens, so in "configure filename index" neither word acts as a key.
const FullCase fullCases[] = {
    {"nothing", "", "", 0, 0, ""},
    {"every key", "filename /x.so index 2 channel 10 configure load /s.wav", "/x.so", 2, 10, "load=/s.wav;"},
    {"pairs in file order, repeats kept", "configure b 2\nconfigure a 1\nconfigure b 3", "", 0, 0, "b=2;a=1;b=3;"},
    {"quoted value with blanks", "configure load \"/my dir/s f.wav\"", "", 0, 0, "load=/my dir/s f.wav;"},
    {"quoted key", "configure \"DSSI:PROJECT_DIRECTORY\" /p", "", 0, 0, "DSSI:PROJECT_DIRECTORY=/p;"},
    {"keys as configure words", "configure filename index\nfilename /y.so", "/y.so", 0, 0, "filename=index;"},
    {"configure without a value ends the scan", "index 1 configure load", "", 1, 0, ""},
    {"configure as a value", "filename configure index 4", "configure", 4, 0, ""},
    {"channel 1 and 16", "channel 1 channel 16", "", 0, 16, ""},
    {"channel 0 ignored", "channel 3 channel 0", "", 0, 3, ""},
    {"channel 17 ignored", "channel 17", "", 0, 0, ""},
    {"channel -1 ignored", "channel -1", "", 0, 0, ""},
    {"channel 2x ignored", "channel 5 channel 2x", "", 0, 5, ""},
    {"channel +4 ignored", "channel +4", "", 0, 0, ""},
    {"channel overflow ignored", "channel 4294967297", "", 0, 0, ""},
    {"channel leading zero", "channel 07", "", 0, 7, ""},
    {"Channel is not a key", "Channel 4 CONFIGURE a b", "", 0, 0, ""},
};

// Puts the pairs into one string, so a single comparison checks their count, order and repeats.
// Nothing is escaped: a key or value holding "=" or ";" would make the result ambiguous.
std::string listPairs(const W6_Config& config) {
    std::string pairs;
    for (uint32_t k = 0; k < config.numConfigure; ++k)
        pairs.append(config.configure[k].key).append("=").append(config.configure[k].value).append(";");
    return pairs;
}

// Which process the synth runs in, and the helper recorded for it.
struct ProcessCase {
    // One row for the process and helper keys; false and "" are what a text without them gives.
    const char* what;
    const char* text;
    bool separate;
    const char* helper;
};

// The value must match exactly, capitals included. An unknown word changes nothing, so "separate"
// followed by "isolated" stays true, while a later "shared" sets it back to false. In the last row
// process is the value of filename and therefore no key, but the helper after it is still read.
const ProcessCase processCases[] = {
    {"shared when absent", "filename /x.so", false, ""},
    {"separate", "process separate helper /usr/lib/w6dssi/w6dssi-helper", true, "/usr/lib/w6dssi/w6dssi-helper"},
    {"the last one wins", "process separate process shared", false, ""},
    {"anything else leaves it", "process separate process isolated", true, ""},
    {"Separate is not the word", "process Separate", false, ""},
    {"process without a value ends the scan", "index 1 process", false, ""},
    {"as a value", "filename process helper \"/a b/h\"", false, "/a b/h"},
};

TEST(ConfigScan, ProcessAndHelper) {
    for (const auto& c : processCases) {
        W6_Tokenizer tokens;
        tokens.tokenize(c.text);
        W6_Config config;
        W6_ScanConfig(tokens, &config);
        EXPECT_EQ(config.separate, c.separate) << c.what;
        EXPECT_STREQ(config.helperPath, c.helper) << c.what;
    }
}

TEST(ConfigScan, Table) {
    for (const auto& c : fullCases) {
        expectPathAndIndex(c.text, c.path, c.index, c.what);
        W6_Tokenizer tokens;
        tokens.tokenize(c.text);
        W6_Config config;
        W6_ScanConfig(tokens, &config);
        EXPECT_EQ(config.channel, c.channel) << c.what;
        EXPECT_EQ(listPairs(config), c.pairs) << c.what;
    }
}

// A full configuration text of the smallest entries: every pair kept, in order, pointing
// into the tokenizer's text; a second scan starts from nothing.
TEST(ConfigScan, FullTextOfPairsAndRescan) {
    std::string text;
    std::string expected;
    // Only the break ends this loop. It stops before the first entry that would not fit, so the
    // last pair in the text is complete.
    for (int k = 0;; ++k) {
        std::string entry = "configure k" + std::to_string(k) + " v\n";
        // The 1 taken off leaves room for the terminating zero.
        if (text.size() + entry.size() > W6_CONFIG_TEXT_SIZE - 1) break;
        text += entry;
        expected += "k" + std::to_string(k) + "=v;";
    }
    W6_Tokenizer tokens;
    tokens.tokenize(text.c_str());
    W6_Config config;
    W6_ScanConfig(tokens, &config);
    // Guards against a text size so small that the test would prove little: entries k0 to k200
    // take 10 * 15 + 90 * 16 + 101 * 17 = 3307 bytes.
    EXPECT_GT(config.numConfigure, 200u);
    EXPECT_EQ(listPairs(config), expected);
    // The pairs are pointers into the tokenizer's copy, not strings of their own, so the tokenizer
    // must outlive the config and must not be given a new text while the pairs are in use.
    for (uint32_t k = 0; k < config.numConfigure; ++k) {
        EXPECT_GE(config.configure[k].key, tokens.text);
        EXPECT_LT(config.configure[k].value, tokens.text + tokens.length);
    }
    W6_Tokenizer other;
    other.tokenize("filename /z.so channel 2");
    // The same config is filled again on purpose: pairs left from the first scan would show up in
    // the count.
    W6_ScanConfig(other, &config);
    EXPECT_EQ(config.numConfigure, 0u);
    EXPECT_STREQ(config.libraryPath, "/z.so");
    EXPECT_EQ(config.channel, 2);
}

// Every token starts the text or follows a terminator, is non-empty and comes in order.
void expectInvariant(const W6_Tokenizer& tokens) {
    const char* previous = nullptr;
    for (uint32_t k = 0; k < tokens.getCount(); ++k) {
        const char* t = tokens.getToken(k);
        // These two stop the helper before a stray pointer is read. A failed ASSERT returns only
        // from this function; the calling test goes on.
        ASSERT_GE(t, tokens.text);
        ASSERT_LT(t, tokens.text + tokens.length);
        EXPECT_NE(*t, 0);
        // A token at the very start has no byte before it to look at.
        if (t != tokens.text) {
            EXPECT_EQ(t[-1], 0);
        }
        if (previous != nullptr) {
            EXPECT_GT(t, previous);
        }
        previous = t;
    }
}

// The list has 16 places even for an empty text and doubles only when one more token is needed: 16
// tokens still fit in 16, the 17th makes it 32 and the 33rd makes it 64.
TEST(Tokenizer, GrowsByDoublingAndKeepsOrder) {
    struct GrowCase {
        int tokens;
        uint32_t capacity;
    };
    const GrowCase cases[] = {{0, 16}, {16, 16}, {17, 32}, {33, 64}, {40, 64}};
    for (const auto& c : cases) {
        std::string text;
        for (int k = 0; k < c.tokens; ++k) {
            text += 't';
            text += std::to_string(k);
            text += k % 3 ? ' ' : '\n';
        }
        W6_Tokenizer tokens;
        tokens.tokenize(text.c_str());
        ASSERT_EQ(tokens.getCount(), static_cast<uint32_t>(c.tokens));
        EXPECT_EQ(tokens.tokens.getCapacity(), c.capacity) << c.tokens;
        for (int k = 0; k < c.tokens; ++k) {
            std::string expected(1, 't');
            expected += std::to_string(k);
            EXPECT_EQ(tokens.getToken(k), expected);
        }
        expectInvariant(tokens);
    }
}

TEST(Tokenizer, CopiesTheSourceAndStartsOverOnEachCall) {
    W6_Tokenizer tokens;
    EXPECT_EQ(tokens.text, nullptr);
    EXPECT_EQ(tokens.getCount(), 0u);
    char source[64];
    std::string many;
    // Twenty words force one doubling, so the capacity check after the next, shorter text can show
    // that the list starts again at 16.
    for (int k = 0; k < 20; ++k) many += "w ";
    strcpy(source, many.c_str());
    tokens.tokenize(source);
    EXPECT_EQ(tokens.tokens.getCapacity(), 32u);
    strcpy(source, "\"a b\" c");
    tokens.tokenize(source);
    memset(source, 'x', sizeof source - 1);   // tokens live in the tokenizer's own copy
    ASSERT_EQ(tokens.getCount(), 2u);
    EXPECT_STREQ(tokens.getToken(0), "a b");
    EXPECT_STREQ(tokens.getToken(1), "c");
    // The length counts the bytes of the source, quotes included: "a b" in quotes is 5, then a
    // blank and c make 7.
    EXPECT_EQ(tokens.length, 7u);
    EXPECT_EQ(tokens.tokens.getCapacity(), 16u);
    expectInvariant(tokens);
    // A null source counts as an empty text and also drops the two tokens from before.
    tokens.tokenize(nullptr);
    EXPECT_EQ(tokens.getCount(), 0u);
}

TEST(Tokenizer, EveryByteClass) {
    // Every byte value once, between two letters: control bytes, blanks and quotes
    // separate; every other byte (0x80 and up too) joins.
    for (int byte = 1; byte < 256; ++byte) {
        char text[4] = {'a', static_cast<char>(byte), 'b', 0};
        W6_Tokenizer tokens;
        tokens.tokenize(text);
        // Counting in int keeps 0x80 and up above 0x21; a tokenizer comparing signed chars would
        // see them as negative and split there.
        bool joins = byte >= 0x21 && byte != '"';
        EXPECT_EQ(tokens.getCount(), joins ? 1u : 2u) << "byte " << byte;
        expectInvariant(tokens);
    }
}

// One module path with the result and the text the buffer must hold afterwards.
struct PathCase {
    const char* module;
    bool ok;
    const char* config;
};

TEST(ConfigPath, Table) {
    const std::string longStem(251, 'a');
    const std::string tooLong(252, 'a');
    // Built by appending: GCC 12 warns falsely (-Wrestrict) on a literal + std::string.
    std::string fits(1, '/');
    // The second argument of append is a start position, so 250 of the 251 letters are added: 1 +
    // 250 + 4 = 255 characters, and the zero makes 256.
    fits.append(longStem, 1).append(".cfg");
    const PathCase cases[] = {
        {"/a/b/synth.so", true, "/a/b/synth.cfg"},
        {"/a/b/synth.1.so", true, "/a/b/synth.1.cfg"},
        {"/a/b.d/synth", true, "/a/b.d/synth.cfg"},   // a dot in the folder is no extension
        {"/a/b.d/synth.so", true, "/a/b.d/synth.cfg"},
        {"/a/b/synth", true, "/a/b/synth.cfg"},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        // The buffer is both input and output: the module path goes in and is rewritten in place.
        // Only the last extension is replaced, and a failure leaves an empty string.
        char path[W6_CONFIG_PATH_SIZE];
        strcpy(path, c.module);
        EXPECT_EQ(W6_FormConfigPath(path, sizeof path), c.ok) << c.module;
        EXPECT_STREQ(path, c.config) << c.module;
    }
    // 251 characters before ".cfg" fill the 256 bytes exactly; one more does not fit.
    char path[W6_CONFIG_PATH_SIZE];
    std::string module(1, '/');
    module.append(longStem, 1).append(".so");
    strcpy(path, module.c_str());
    EXPECT_TRUE(W6_FormConfigPath(path, sizeof path));
    EXPECT_EQ(std::string(path), fits);
    // Slash, 251 letters and ".so" are 255 characters, so the module path itself still fits the
    // buffer. Only ".cfg", one character longer, goes past the end.
    module.assign(1, '/').append(tooLong, 1).append(".so");
    strcpy(path, module.c_str());
    EXPECT_FALSE(W6_FormConfigPath(path, sizeof path));
    EXPECT_STREQ(path, "");
}

}   // namespace
