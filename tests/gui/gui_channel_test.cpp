// The editor through the built module, against our fixture GUI (a liblo program that
// follows a script) and our fixture synth: discovery, the DSSI command line, every OSC
// message both ways, what the host hears, and the GUI process's life.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "gui_test_support.h"
#include "hosting/W6_DssiGui.h"

namespace w6test {
namespace {

// A process that runs: neither gone nor a zombie.
bool alive(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// The number after "prefix " in the first line that begins so (0 without one).
pid_t numberAfter(const std::vector<std::string>& lines, const std::string& prefix) {
    for (const std::string& line : lines)
        if (line.compare(0, prefix.size() + 1, prefix + " ") == 0) return std::atoi(line.c_str() + prefix.size() + 1);
    return 0;
}

TEST(GuiDiscovery, PicksTheProgramAsDssiHostsDo) {
    struct Case {
        // Names in the GUI folder; "*" marks not executable, "@" a link, "/" a folder; "+"
        // adds 400 other files first, more than one read of the folder takes.
        std::vector<const char*> files;
        const char* expected;   // "" for none
    } cases[] = {
        {{"synth_gtk"}, "synth_gtk"},
        {{"lib_gtk"}, "lib_gtk"},
        {{"lib_gtk", "synth_qt"}, "synth_qt"},   // the label's own first
        {{"synth_qt", "synth_gtk", "synth_fltk"}, "synth_gtk"},
        {{"synth_zz", "synth_aa"}, "synth_aa"},
        {{"synth", "lib", "synth_", "README"}, ""},   // no suffix after an underscore
        {{"*synth_gtk"}, ""},
        {{"@synth_gtk"}, ""},
        {{"other_gtk", "synthx_gtk"}, ""},
        {{"/synth_gtk", "lib_qt"}, "lib_qt"},
        {{"+", "synth_zz", "synth_qt"}, "synth_qt"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        fs::create_directories(dir.path / "lib");
        for (const char* name : c.files) {
            if (name[0] == '+') {
                for (int k = 0; k < 400; ++k) writeFile(dir.path / "lib" / ("synth-data-" + std::to_string(k)), "");
                continue;
            }
            fs::path file = dir.path / "lib" / (name[0] == '*' || name[0] == '@' || name[0] == '/' ? name + 1 : name);
            if (name[0] == '/') {
                fs::create_directories(file);
                continue;
            }
            if (name[0] == '@') {
                writeFile(dir.path / "elsewhere", "#!/bin/sh\n");
                chmod((dir.path / "elsewhere").c_str(), 0755);
                fs::create_symlink(dir.path / "elsewhere", file);
                continue;
            }
            writeFile(file, "#!/bin/sh\n");
            chmod(file.c_str(), name[0] == '*' ? 0644 : 0755);
        }
        char found[W6_GUI_PATH_SIZE];
        std::string library = (dir.path / "lib.so").string();
        bool any = W6_FindDssiGui(library.c_str(), "synth", found, sizeof found);
        std::string expected = c.expected[0] != 0 ? (dir.path / "lib" / c.expected).string() : "";
        EXPECT_EQ(any, c.expected[0] != 0) << c.files[0];
        EXPECT_EQ(found, expected) << c.files[0];
    }
    char found[W6_GUI_PATH_SIZE];
    EXPECT_FALSE(W6_FindDssiGui("/nonexistent/lib.so", "synth", found, sizeof found));
    EXPECT_STREQ(found, "");
    // A path that does not fit the caller's room is no path.
    TempDir dir;
    fs::create_directories(dir.path / "lib");
    writeFile(dir.path / "lib" / "synth_gtk", "#!/bin/sh\n");
    chmod((dir.path / "lib" / "synth_gtk").c_str(), 0755);
    std::string library = (dir.path / "lib.so").string();
    size_t fits = (dir.path / "lib" / "synth_gtk").string().size() + 1;
    EXPECT_TRUE(W6_FindDssiGui(library.c_str(), "synth", found, fits));
    EXPECT_FALSE(W6_FindDssiGui(library.c_str(), "synth", found, fits - 1));
    EXPECT_STREQ(found, "");
}

TEST(GuiDiscovery, OnlyLocalHostsCount) {
    char own[256] = {};
    gethostname(own, sizeof own - 1);
    struct Case {
        std::string host;
        bool local;
    } cases[] = {{"127.0.0.1", true},
                 {"127.1.2.3", true},
                 {"localhost", true},
                 {"::1", true},
                 {own, true},
                 {std::string(own) + ".lan", true},
                 {"192.0.2.1", false},
                 {"10.0.0.1", false},
                 {"example.com", false},
                 {"", false},
                 {std::string(own) + "x", false},
                 {"128.0.0.1", false}};
    for (const Case& c : cases) EXPECT_EQ(W6_GuiHostIsLocal(c.host.c_str()), c.local) << c.host;
}

TEST(GuiEditor, FlagOnlyWhereAGuiExists) {
    GuiSynth with;
    EXPECT_NE(with.wrapped->effect->flags & effFlagsHasEditor, 0);
    GuiSynth without(nullptr);
    EXPECT_EQ(without.wrapped->effect->flags & effFlagsHasEditor, 0);
    without.host().open();
    EXPECT_EQ(without.host().dispatch(effEditOpen), 0);
    EXPECT_TRUE(children().empty());
}

TEST(GuiEditor, NothingStartsWithoutADisplay) {
    GuiSynth synth;
    synth.writeScript("update\n");
    synth.wrapped->start();
    unsetenv("DISPLAY");
    EXPECT_EQ(synth.host().dispatch(effEditOpen), 0);
    synth.host().dispatch(effEditIdle);
    EXPECT_TRUE(children().empty());
    EXPECT_FALSE(fs::exists(synth.log));
}

TEST(GuiEditor, ConversationBothWays) {
    GuiSynth synth;
    // Ports: 2 Cutoff 0..100, 3 Switch (toggled), 4 Mode 0..4; parameters 0, 1, 2; the
    // output 5 Level counts the notes played.
    synth.writeScript(
        "update\n"
        "wait /show\n"
        "control 2 75\n"
        "wait /control 4 2\n"
        "program 0 5\n"
        "configure tuning just\n"
        "midi 144 60 100\n"
        "wait /control 5 1\n"
        "wait /control 3 1\n"
        "wait /program 2 1\n"
        "exiting\n");
    synth.wrapped->start();
    ASSERT_TRUE(synth.open());
    ASSERT_TRUE(synth.waitFor("/show"));
    // The GUI's control: the parameter moves, the host hears it as automation.
    ASSERT_TRUE(waitUntil([&] { return synth.host().getParameter(0) == 0.75f; }, [&] { synth.idle(); }));
    auto automated = [&] {
        for (const vsthost::HostCall& call : synth.host().calls(audioMasterAutomate))
            if (call.index == 0 && call.opt == 0.75f) return true;
        return false;
    };
    ASSERT_TRUE(waitUntil(automated, [&] { synth.idle(); }));
    // The host's change lets the GUI go on.
    synth.host().setParameter(2, 0.5f);
    // Its program, through effSetProgram; its configure pair, to the synth; its note, played.
    ASSERT_TRUE(waitUntil([&] { return synth.host().getProgram() == 1; }, [&] { synth.idle(); }));
    ASSERT_TRUE(waitUntil([&] { return synth.configured("tuning") != nullptr; }, [&] { synth.idle(); }));
    EXPECT_STREQ(synth.configured("tuning"), "just");
    ASSERT_TRUE(waitUntil([&] { return synth.noteOns() == 1; }, [&] { synth.idle(); }));

    // The host's changes reach the GUI.
    synth.host().setParameter(1, 1.0f);
    ASSERT_TRUE(synth.waitFor("/control 3 1")) << ::testing::PrintToString(synth.lines());
    synth.host().setProgram(2);
    ASSERT_TRUE(synth.waitFor("/program 2 1"));
    ASSERT_TRUE(waitUntil([&] { return children().empty(); }, [&] { synth.idle(); }));

    std::vector<std::string> lines = synth.lines();
    ASSERT_FALSE(lines.empty());
    std::string argv = lines[0];
    EXPECT_EQ(argv.rfind("argv osc.udp://127.0.0.1:", 0), 0u) << argv;
    EXPECT_NE(argv.find("/w6dssi/"), std::string::npos) << argv;
    EXPECT_NE(argv.find(" " + synth.library.string() + " w6gui_synth W6 GUI Fixture"), std::string::npos) << argv;
    // The answer to /update, in DSSI's order: rate, program, controls (the output's too), show.
    std::vector<std::string> update(lines.begin() + 1, lines.begin() + 8);
    // (The first program, adopted at the first resume, set Cutoff to 10.)
    std::vector<std::string> expected = {"/sample-rate 44100", "/program 0 0", "/control 2 10", "/control 3 0",
                                         "/control 4 0",       "/control 5 0", "/show"};
    EXPECT_EQ(update, expected);
    // The note the GUI played moved the output, which the GUI was shown once.
    EXPECT_EQ(countLines(lines, "/control 5 1", true), 1);
    // Nothing the GUI itself set came back to it; the program's values were not sent.
    EXPECT_FALSE(hasLine(lines, "/control 2 75"));
    EXPECT_FALSE(hasLine(lines, "/program 0 5"));
    EXPECT_FALSE(hasLine(lines, "/control 2 20"));
    EXPECT_FALSE(hasLine(lines, "/control 2 30"));
    EXPECT_FALSE(hasLine(lines, "timeout"));
}

TEST(GuiEditor, RestoredStateAndAutomationReachTheGui) {
    GuiSynth synth;
    synth.writeScript("update\n");
    synth.wrapped->start();
    ASSERT_TRUE(synth.open());
    ASSERT_TRUE(synth.waitFor("/show"));
    // A lane moving the parameter: the GUI follows to the last value.
    for (int step = 1; step <= 10; ++step) {
        synth.host().setParameter(0, step / 10.0f);
        synth.idle();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(synth.waitFor("/control 2 100"));
    // A chunk saved elsewhere, restored here.
    synth.host().setParameter(2, 0.5f);
    std::vector<uint8_t> chunk = synth.host().getChunk();
    synth.host().setParameter(2, 0.0f);
    ASSERT_TRUE(synth.waitFor("/control 4 0"));
    synth.host().setChunk(chunk);
    ASSERT_TRUE(synth.waitFor("/control 4 2"));
    // A new rate.
    synth.host().suspend();
    synth.host().setSampleRate(48000.0f);
    synth.host().resume();
    ASSERT_TRUE(synth.waitFor("/sample-rate 48000"));
}

TEST(GuiEditor, TheStateKeepsTheGuisConfigurePairs) {
    std::vector<uint8_t> chunk;
    {
        GuiSynth first;
        first.writeScript("update\nconfigure patches edited-bank\n");
        first.wrapped->start();
        ASSERT_TRUE(first.open());
        ASSERT_TRUE(waitUntil([&] { return first.configured("patches") != nullptr; }, [&] { first.idle(); }));
        chunk = first.host().getChunk();
    }
    // The project reopened: the pair is in the state, goes to the synth and to a new GUI
    // before its program and controls.
    GuiSynth second;
    second.writeScript("update\n");
    second.wrapped->start();
    ASSERT_EQ(second.host().setChunk(chunk), 1);
    ASSERT_TRUE(second.open());
    ASSERT_TRUE(second.waitFor("/show"));
    std::vector<std::string> lines = second.lines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[1], "/sample-rate 44100");
    EXPECT_EQ(lines[2], "/configure patches edited-bank");
    EXPECT_EQ(lines[3].rfind("/program", 0), 0u);
    EXPECT_STREQ(second.configured("patches"), "edited-bank");
    std::vector<uint8_t> saved = second.host().getChunk();
    std::string text(saved.begin(), saved.end());
    EXPECT_NE(text.find("edited-bank"), std::string::npos);
}

TEST(GuiEditor, StraySendersAndForeignUrlsAreIgnored) {
    GuiSynth synth;
    synth.writeScript(
        "stray 2 99\n"
        "update-url osc.udp://192.0.2.1:PORT/fixture\n"
        "update-url osc.tcp://127.0.0.1:PORT/fixture\n"
        "update-url osc.udp://127.0.0.1:PORT/fix*ture\n"
        "sleep 300\n"
        "update\n");
    synth.wrapped->start();
    ASSERT_TRUE(synth.open());
    ASSERT_TRUE(synth.waitFor("/show"));
    std::vector<std::string> lines = synth.lines();
    // Only the last /update was answered: one rate line, and it follows nothing else.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], "/sample-rate 44100");
    for (const vsthost::HostCall& call : synth.host().calls(audioMasterAutomate)) EXPECT_NE(call.opt, 0.99f);
    EXPECT_NE(synth.host().getParameter(0), 0.99f);
}

TEST(GuiEditor, TheMachinesOwnNameCountsAsLocal) {
    GuiSynth synth;
    synth.writeScript("update-named\n");
    synth.wrapped->start();
    ASSERT_TRUE(synth.open());
    EXPECT_TRUE(synth.waitFor("/show"));
}

TEST(GuiEditor, HideShowAndOneProcess) {
    GuiSynth synth;
    synth.writeScript("update\n");
    synth.wrapped->start();
    ASSERT_TRUE(synth.open());
    ASSERT_TRUE(synth.waitFor("/show"));
    synth.host().dispatch(effEditClose);
    ASSERT_TRUE(synth.waitFor("/hide"));
    ASSERT_TRUE(synth.open());
    ASSERT_TRUE(waitUntil([&] { return countLines(synth.lines(), "/show", true) == 2; }, [&] { synth.idle(); }));
    EXPECT_EQ(countLines(synth.lines(), "argv"), 1);
    EXPECT_EQ(children().size(), 1u);
}

TEST(GuiEditor, AGuiThatCrashesIsReapedAndOpensAgain) {
    GuiSynth synth;
    synth.writeScript("update\nwait /show\ncrash\n");
    synth.wrapped->start();
    ASSERT_TRUE(synth.open());
    ASSERT_TRUE(synth.waitFor("/show"));
    ASSERT_TRUE(waitUntil([&] { return children().empty(); }, [&] { synth.idle(); }));
    // The instance plays on, and the editor opens a new GUI.
    synth.host().setParameter(0, 0.25f);
    synth.host().process(512);
    synth.writeScript("update\n");
    ASSERT_TRUE(synth.open());
    ASSERT_TRUE(waitUntil([&] { return countLines(synth.lines(), "/show", true) == 2; }, [&] { synth.idle(); }));
    EXPECT_TRUE(hasLine(synth.lines(), "/control 2 25"));
}

TEST(GuiEditor, CloseEndsTheGuiHoweverItBehaves) {
    struct Case {
        const char* script;
        const char* how;
    } cases[] = {
        {"update\n", "leaves at /quit"},
        {"ignore-quit\nupdate\n", "ignores /quit"},
        {"ignore-quit\nignore-term\nupdate\n", "ignores /quit and SIGTERM"},
        {"", "never asks for its state"},
    };
    for (const Case& c : cases) {
        GuiSynth synth;
        synth.writeScript(c.script);
        synth.wrapped->start();
        ASSERT_TRUE(synth.open()) << c.how;
        if (c.script[0] != 0) {
            ASSERT_TRUE(synth.waitFor("/show")) << c.how;
        }
        ASSERT_TRUE(waitUntil([&] { return fs::exists(synth.log); }, [&] { synth.idle(); })) << c.how;
        auto start = std::chrono::steady_clock::now();
        synth.host().close();
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_TRUE(children().empty()) << c.how;
        EXPECT_LT(seconds, 5.0) << c.how;
        if (std::string(c.how) == "leaves at /quit") {
            EXPECT_TRUE(hasLine(synth.lines(), "left")) << c.how;
        }
    }
}

// A GUI's own children: ended with it, however it ends; and none of them holds the host's
// output open (a pipe reading the host's stderr waited for them).
TEST(GuiEditor, WhatTheGuiStartsEndsWithIt) {
    struct Case {
        const char* script;
        const char* how;
    } cases[] = {
        {"fork-child\nreport\nupdate\n", "closed by the host"},
        {"fork-child\nreport\nignore-quit\nignore-term\nupdate\n", "closed by the host, ignoring /quit and SIGTERM"},
        {"fork-child\nreport\nupdate\nwait /show\ncrash\n", "crashes"},
    };
    // The orphans come to this process, which can tell them gone from merely reparented.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    for (const Case& c : cases) {
        GuiSynth synth;
        synth.writeScript(c.script);
        synth.wrapped->start();
        ASSERT_TRUE(synth.open()) << c.how;
        ASSERT_TRUE(synth.waitFor("/show")) << c.how;
        std::vector<std::string> lines = synth.lines();
        pid_t grandchild = numberAfter(lines, "child");
        ASSERT_GT(grandchild, 0) << c.how;
        EXPECT_TRUE(hasLine(lines, "stderr /dev/null")) << c.how << ": " << ::testing::PrintToString(lines);
        EXPECT_FALSE(hasLine(lines, "open fd")) << c.how << ": " << ::testing::PrintToString(lines);
        bool crashes = std::string(c.how) == "crashes";
        if (!crashes) synth.host().close();
        EXPECT_TRUE(waitUntil([&] { return !alive(grandchild); },
                              [&] {
                                  if (crashes) synth.idle();
                              }))
            << c.how;
        if (alive(grandchild)) kill(grandchild, SIGKILL);
        waitpid(grandchild, nullptr, 0);
    }
}

// The host's process ends at once (SIGKILL, as a crash would): the GUI it started and what
// that GUI started end too.
TEST(GuiEditor, AGuiNeverOutlivesItsHost) {
    prctl(PR_SET_CHILD_SUBREAPER, 1);   // the orphans come here, where they can be told gone
    GuiSynth synth;
    synth.writeScript("fork-child\nreport\nupdate\n");
    pid_t host = fork();
    if (host == 0) {
        synth.wrapped->start();
        if (!synth.open()) _exit(1);
        for (;;) {
            synth.idle();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ASSERT_GT(host, 0);
    ASSERT_TRUE(waitUntil([&] { return hasLine(synth.lines(), "/show"); }, [] {})) << "the editor did not open";
    pid_t gui = numberAfter(synth.lines(), "pid");
    pid_t guiChild = numberAfter(synth.lines(), "child");
    ASSERT_GT(gui, 0);
    ASSERT_GT(guiChild, 0);
    kill(host, SIGKILL);
    waitpid(host, nullptr, 0);
    EXPECT_TRUE(waitUntil([&] { return !alive(gui) && !alive(guiChild); }, [] {}));
    for (pid_t pid : {gui, guiChild}) {
        if (alive(pid)) kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

// An OSC message as a sender that is not the GUI would make it.
struct Osc {
    std::string types = ",";
    std::string args;
    static std::string pad(std::string text) {
        text.push_back(0);
        while (text.size() % 4 != 0) text.push_back(0);
        return text;
    }
    Osc& word(char type, uint32_t bits) {
        types += type;
        uint32_t word = htonl(bits);
        args.append(reinterpret_cast<const char*>(&word), 4);
        return *this;
    }
    Osc& i(int32_t value) { return word('i', static_cast<uint32_t>(value)); }
    Osc& f(float value) { return word('f', std::bit_cast<uint32_t>(value)); }
    Osc& s(const std::string& value) {
        types += 's';
        args += pad(value);
        return *this;
    }
    Osc& m(uint8_t status, uint8_t data1, uint8_t data2) {
        types += 'm';
        const char bytes[4] = {0, static_cast<char>(status), static_cast<char>(data1), static_cast<char>(data2)};
        args.append(bytes, 4);
        return *this;
    }
    std::string to(const std::string& path) const { return pad(path) + pad(types) + args; }
};

// The channel's port and base path, read from the GUI's command line as any user can.
bool channelAddress(const std::vector<std::string>& lines, uint16_t* port, std::string* base) {
    for (const std::string& line : lines) {
        const std::string prefix = "argv osc.udp://127.0.0.1:";
        if (line.compare(0, prefix.size(), prefix) != 0) continue;
        size_t slash = line.find('/', prefix.size());
        size_t end = line.find(' ', prefix.size());
        *port = static_cast<uint16_t>(std::atoi(line.c_str() + prefix.size()));
        *base = line.substr(slash, end - slash);
        while (!base->empty() && base->back() == '/') base->pop_back();
        return true;
    }
    return false;
}

int loopbackSocket(uint16_t* port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    *port = ntohs(address.sin_port);
    return fd;
}

// Everything the GUI could ask, sent to the channel from a socket that is not the GUI's, by
// this process or by a child that became user 65534: none of it is heard, the /update among
// it takes the synth's state nowhere, and the GUI that comes after is answered.
void strangerIsNotHeard(bool otherUser) {
    GuiSynth synth;
    fs::path go = synth.dir.path / "go";
    synth.writeScript("await " + go.string() + "\nupdate\nprogram 0 5\n");
    synth.wrapped->start();
    ASSERT_TRUE(synth.open());
    uint16_t port = 0;
    std::string base;
    ASSERT_TRUE(waitUntil([&] { return channelAddress(synth.lines(), &port, &base); }, [&] { synth.idle(); }));
    uint16_t theirPort = 0;
    int theirs = loopbackSocket(&theirPort);
    std::vector<std::string> datagrams = {
        Osc().s("load").s("/tmp/not-the-users.sf2").to(base + "/configure"),
        Osc().s("tuning").s("stolen").to(base + "/configure"),
        Osc().i(2).f(99).to(base + "/control"),
        Osc().i(0).i(6).to(base + "/program"),
        Osc().m(0x90, 60, 100).to(base + "/midi"),
        Osc().s("osc.udp://127.0.0.1:" + std::to_string(theirPort) + "/thief").to(base + "/update"),
    };
    sockaddr_in channel{};
    channel.sin_family = AF_INET;
    channel.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    channel.sin_port = htons(port);
    auto sendAll = [&](int fd) {
        for (const std::string& d : datagrams)
            if (sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&channel), sizeof channel) !=
                static_cast<ssize_t>(d.size()))
                return false;
        return true;
    };
    if (otherUser) {
        pid_t sender = fork();
        if (sender == 0) {
            // Only calls that are safe after a fork of a threaded process.
            if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
            int fd = socket(AF_INET, SOCK_DGRAM, 0);
            _exit(fd >= 0 && sendAll(fd) ? 0 : 3);
        }
        int status = -1;
        waitpid(sender, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other user sent nothing";
    } else {
        ASSERT_TRUE(sendAll(theirs));
    }
    // The GUI's own /update and program come after all of that on the channel's socket: once
    // its program is taken, whatever came before has been handled.
    writeFile(go, "");
    ASSERT_TRUE(synth.waitFor("/show"));
    ASSERT_TRUE(waitUntil([&] { return synth.host().getProgram() == 1; }, [&] { synth.idle(); }));
    synth.idle();
    EXPECT_EQ(synth.configured("load"), nullptr);
    EXPECT_EQ(synth.configured("tuning"), nullptr);
    EXPECT_NE(synth.host().getParameter(0), 0.99f);
    for (const vsthost::HostCall& call : synth.host().calls(audioMasterAutomate)) EXPECT_NE(call.opt, 0.99f);
    EXPECT_EQ(synth.noteOns(), 0);
    std::vector<uint8_t> chunk = synth.host().getChunk();
    EXPECT_EQ(std::string(chunk.begin(), chunk.end()).find("not-the-users"), std::string::npos);
    // Not a message came to their address, nor the /quit at the end.
    synth.host().close();
    char buffer[1024];
    EXPECT_LT(recv(theirs, buffer, sizeof buffer, 0), 0) << "the state went to their /update";
    EXPECT_TRUE(hasLine(synth.lines(), "/quit"));
    ::close(theirs);
}

TEST(GuiChannel, AnotherProgramOfTheUserIsNotHeard) {
    strangerIsNotHeard(false);
}

TEST(GuiChannel, AnotherUserIsNotHeard) {
    if (geteuid() != 0) GTEST_SKIP() << "SKIP: needs root to become user 65534";
    strangerIsNotHeard(true);
}

// The look-up itself: whose socket sends from an address.
TEST(GuiChannel, TheSendersSocketIsLookedUp) {
    struct Case {
        int family;
        const char* bound;   // the address the socket is bound to
        bool ours;           // looked up for this process (else for another)
        bool expected;
    } cases[] = {
        {AF_INET, "127.0.0.1", true, true},
        {AF_INET, "0.0.0.0", true, true},
        {AF_INET6, "::", true, true},   // takes IPv4 too: what liblo's servers do
        {AF_INET, "127.0.0.1", false, false},
    };
    pid_t other = fork();
    if (other == 0) {
        for (;;) pause();
    }
    for (const Case& c : cases) {
        int fd = socket(c.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_storage storage{};
        socklen_t length = 0;
        if (c.family == AF_INET) {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
            v4->sin_family = AF_INET;
            inet_pton(AF_INET, c.bound, &v4->sin_addr);
            length = sizeof *v4;
        } else {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
            v6->sin6_family = AF_INET6;
            inet_pton(AF_INET6, c.bound, &v6->sin6_addr);
            length = sizeof *v6;
        }
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&storage), length), 0) << c.bound;
        getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
        uint16_t port = ntohs(c.family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                                  : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
        EXPECT_EQ(W6_SocketOfProcess(htonl(INADDR_LOOPBACK), port, c.ours ? getpid() : other), c.expected) << c.bound;
        ::close(fd);
        // A port nobody holds any more.
        EXPECT_FALSE(W6_SocketOfProcess(htonl(INADDR_LOOPBACK), port, getpid())) << c.bound;
    }
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
}

// The same look-up for a socket of another user's, which no process of ours holds.
TEST(GuiChannel, AnotherUsersSocketIsNotTheGuis) {
    if (geteuid() != 0) GTEST_SKIP() << "SKIP: needs root to become user 65534";
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t other = fork();
    if (other == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        uint16_t port = 0;
        loopbackSocket(&port);
        if (write(ready[1], &port, sizeof port) != sizeof port) _exit(3);
        for (;;) pause();
    }
    uint16_t port = 0;
    ASSERT_EQ(read(ready[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    EXPECT_FALSE(W6_SocketOfProcess(htonl(INADDR_LOOPBACK), port, other));
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
}

// The GUI itself, flooding and asking for its state to go elsewhere: what waits for the host
// stays small, and the state goes on going where the GUI's first /update said.
TEST(GuiEditor, WhatTheGuiAsksIsBounded) {
    GuiSynth synth;
    synth.writeScript(
        "update\n"
        "wait /show\n"
        "update-other\n"
        "configure DSSI:PROJECT_DIRECTORY /tmp/elsewhere\n"
        "flood 300 100\n"
        // A flood overflows the channel's socket, which then drops what comes: what must
        // arrive comes once the channel has read the flood.
        "sleep 300\n"
        "flood 1 40000\n"
        "sleep 300\n"
        "program 0 5\n");
    synth.wrapped->start();
    ASSERT_TRUE(synth.open());
    ASSERT_TRUE(synth.waitFor("/show"));
    ASSERT_TRUE(waitUntil([&] { return synth.host().getProgram() == 1; }, [&] { synth.idle(); }));
    synth.idle();
    int kept = 0;
    for (int k = 0; k < 300; ++k) kept += synth.configured(("flood" + std::to_string(k)).c_str()) != nullptr;
    EXPECT_GT(kept, 0);
    EXPECT_LE(kept, static_cast<int>(W6_GUI_CONFIGURE_KEYS));
    ASSERT_NE(synth.configured("flood0"), nullptr);
    EXPECT_EQ(std::strlen(synth.configured("flood0")), 100u) << "a value past the limit was taken";
    const char* folder = synth.configured("DSSI:PROJECT_DIRECTORY");
    EXPECT_TRUE(folder == nullptr || std::string(folder) != "/tmp/elsewhere");
    EXPECT_LT(synth.host().getChunk().size(), 64u * 1024u);
    synth.host().setParameter(0, 0.5f);
    ASSERT_TRUE(synth.waitFor("/control 2 50"));
    synth.host().close();
    EXPECT_TRUE(hasLine(synth.lines(), "/quit"));
    EXPECT_FALSE(hasLine(synth.lines(), "other ")) << ::testing::PrintToString(synth.lines());
}

// The queues between the channel and the host, fed straight: one request a key (the newest
// value), one program, and no more bytes than the bound however the GUI sends them.
TEST(GuiChannel, WhatWaitsForTheHostIsBounded) {
    QuietClient client;
    W6_DssiGui gui;
    ASSERT_TRUE(gui.show(&client, "/bin/true", "", "", ""));
    std::string url = gui.url();
    std::string base = url.substr(url.find('/', std::strlen("osc.udp://")));
    while (!base.empty() && base.back() == '/') base.pop_back();
    auto feed = [&](const std::string& datagram) {
        std::string copy = datagram;
        gui.handleDatagram(copy.data(), copy.size());
    };
    for (int k = 0; k < 1000; ++k) feed(Osc().s("bank").s(std::to_string(k)).to(base + "/configure"));
    for (int k = 0; k < 100; ++k) feed(Osc().i(0).i(k).to(base + "/program"));
    const std::string large(30000, 'x');
    for (int k = 0; k < 100; ++k) feed(Osc().s("large" + std::to_string(k)).s(large).to(base + "/configure"));
    uint32_t bank = 0;
    uint32_t program = 0;
    ASSERT_TRUE(gui.takeProgram(&bank, &program));
    EXPECT_EQ(program, 99u);
    EXPECT_FALSE(gui.takeProgram(&bank, &program));
    std::string key;
    std::string value;
    ASSERT_TRUE(gui.takeConfigure(&key, &value));
    EXPECT_EQ(key, "bank");
    EXPECT_EQ(value, "999");
    size_t bytes = key.size() + value.size();
    int count = 1;
    while (gui.takeConfigure(&key, &value)) {
        bytes += key.size() + value.size();
        ++count;
        EXPECT_EQ(value, large) << key;
    }
    EXPECT_GT(count, 1);
    EXPECT_LE(bytes, W6_GUI_CONFIGURE_WAITING_BYTES);
    EXPECT_LE(count, static_cast<int>(W6_GUI_CONFIGURE_KEYS));
    // Taken, the bytes are free again: the next new key waits.
    feed(Osc().s("after").s("1").to(base + "/configure"));
    EXPECT_TRUE(gui.takeConfigure(&key, &value));
    EXPECT_EQ(key, "after");
}

}   // namespace
}   // namespace w6test
