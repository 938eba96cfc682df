// A separate synth played through an instance group (run_multiple_synths alone), driven
// through the built module as a host drives it: its instances in one host process share one
// helper, whichever copy of the module (or the shell) made them, and play and report the
// group's latency as the same instances in the host's process do; a synth with run_synth
// keeps a helper per instance. A fault of the shared helper silences every member at once and
// leaves their states as they were; they come back together in one new helper. Closing a
// member leaves the helper playing for the others; closing the last leaves none.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/VstHost.h"
#include "tests/fixtures/separate/w6fx_faults.h"
#include "tests/separate/helper_children.h"
#include "tests/shell/shell_test_support.h"

#if defined(__SANITIZE_ADDRESS__)
// A group keeps its plug-in's last instance for the process's life (hosting/W6_DssiGroup.h):
// the fixture's, made here by the copies that play it in this process, is never cleaned up.
// fluidsynth-dssi's library, kept loaded too, brings libxkbcommon, whose tables are never freed.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
    return "leak:w6fx_faults.so\nleak:libxkbcommon.so\n";
}
#endif

namespace {

namespace fs = std::filesystem;
constexpr int32_t kBlock = 512;
constexpr int kShell = -1;   // where a member is made: the shell, else the copy of that number

// One instance of the module as a host holds it: open, resumed, rendering offline, so that
// every block is heard however busy the machine and sounds can be compared.
struct Member {
    Member(const fs::path& module, int32_t id, int32_t block) : frames(block) {
        host.config.answers[audioMasterGetCurrentProcessLevel] = 4;
        host.config.answers[audioMasterCurrentId] = id;
        effect = host.create(module.string());
        if (effect == nullptr) return;
        host.setSampleRate(44100);
        host.setBlockSize(frames);
        host.open();
        host.resume();
    }
    ~Member() {
        if (effect != nullptr) host.close();
    }
    // One block; its left channel's last sample.
    float play(const std::vector<vsthost::MidiEvent>& midi = {}) {
        if (!midi.empty()) host.sendMidi(midi);
        host.process(frames);
        left.insert(left.end(), host.output(0), host.output(0) + frames);
        return host.output(0)[frames - 1];
    }
    int32_t delay() const { return std::atomic_ref<int32_t>(effect->initialDelay).load(); }

    vsthost::Host host;
    AEffect* effect = nullptr;
    int32_t frames;
    std::vector<float> left;
};

// Copies of the module, all for one synth, and the shell with the fault fixture's folder, in a
// folder of their own; the members made of them, in the host's process or each copy separate.
class Rack {
public:
    Rack(const std::string& library, uint32_t index, bool separate, const std::string& more = "")
        : library(library), index(index), separate(separate), more(more) {
        // The shell finds the synth in its folder line alone.
        fs::create_directories(temp.path / "empty");
        setenv("DSSI_PATH", (temp.path / "empty").c_str(), 1);
    }
    ~Rack() {
        while (!members.empty()) members.pop_back();
    }
    Member& add(int where, int32_t block = kBlock) {
        int32_t id = 0;
        if (where == kShell) {
            // The shell gives a synth the id of its own copy.
            const Member& first = add(0);
            id = first.effect != nullptr ? first.effect->uniqueID : 0;
            close(first);
        }
        members.push_back(std::make_unique<Member>(module(where), id, block));
        EXPECT_NE(members.back()->effect, nullptr) << members.back()->host.error();
        return *members.back();
    }
    // [before its first member] Copy number copy plays descriptor index instead.
    void choose(int copy, uint32_t index) { indices[copy] = index; }
    void close(const Member& member) {
        for (auto it = members.begin(); it != members.end(); ++it)
            if (it->get() == &member) {
                members.erase(it);
                return;
            }
    }

private:
    fs::path module(int where) {
        const std::string helper = separate ? "process separate\nhelper \"" W6_TEST_HELPER "\"\n" : "";
        const fs::path path =
            temp.path / (where == kShell ? "w6dssi-synths.so" : "copy" + std::to_string(where) + ".so");
        if (fs::exists(path)) return path;
        fs::copy_file(W6_TEST_MODULE, path);
        std::ofstream cfg(fs::path(path).replace_extension(".cfg"));
        if (where == kShell)
            cfg << "shell\n" << helper << "folder \"" << fs::path(library).parent_path().string() << "\"\n" << more;
        else
            cfg << "filename \"" << library << "\"\nindex " << (indices.count(where) ? indices[where] : index) << "\n"
                << helper << more;
        return path;
    }

    w6test::SavedEnvironment environment{"DSSI_PATH"};
    w6test::TempFolder temp{"w6-separate-group"};
    std::string library;
    uint32_t index;
    std::map<int, uint32_t> indices;
    bool separate;
    std::string more;
    std::vector<std::unique_ptr<Member>> members;
};

// Plays a block of every member (a tick of the module's timer apart) until done() or about
// four seconds went by.
template <typename Done>
bool playUntil(const std::vector<Member*>& members, Done done) {
    for (int k = 0; k < 400; ++k) {
        if (done()) return true;
        for (Member* m : members) m->play();
        usleep(10000);
    }
    return done();
}

// Every member on its first program, then at its own level. A group's selection is made in
// the run after the member's next block, over a level set before it: the levels are set once
// that has happened.
void settle(const std::vector<Member*>& members, const std::vector<float>& levels) {
    for (Member* m : members) m->host.setProgram(0);
    for (int k = 0; k < 2; ++k)
        for (Member* m : members) m->play();
    for (size_t m = 0; m < members.size(); ++m) members[m]->host.setParameter(w6fx::LEVEL, levels[m]);
    for (int k = 0; k < 2; ++k)
        for (Member* m : members) m->play();
}

struct Layout {
    const char* what;
    uint32_t synths[2];
    int where[2];
    size_t helpers;   // with process separate
};

// One helper per group synth (library and descriptor), a helper per instance of a solo one.
// Each instance plays its level times the instances of its group, levels 0.25 and 0.75,
// notes in different blocks for each; the state a host saves as in the host's process too.
TEST(SeparateGroup, TheMembersShareOneHelperAndPlayAsInTheHostsProcess) {
    const Layout layouts[] = {
        {"a group synth, two instances of one copy", {w6fx::GROUP, w6fx::GROUP}, {0, 0}, 1},
        {"a group synth, two copies", {w6fx::GROUP, w6fx::GROUP}, {0, 1}, 1},
        {"a group synth, a copy and the shell", {w6fx::GROUP, w6fx::GROUP}, {0, kShell}, 1},
        {"two group synths of one library", {w6fx::GROUP, w6fx::SEGV_GROUP}, {0, 1}, 2},
        {"a solo synth, two instances of one copy", {w6fx::HEALTHY, w6fx::HEALTHY}, {0, 0}, 2},
        {"a solo synth, two copies", {w6fx::HEALTHY, w6fx::HEALTHY}, {0, 1}, 2},
    };
    const std::vector<vsthost::MidiEvent> note = {{0, 0x90, 60, 100}}, none;
    const std::vector<vsthost::MidiEvent> playedA[] = {note, none, note, none, none, none};
    const std::vector<vsthost::MidiEvent> playedB[] = {none, note, note, none, none, none};
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.what);
        std::vector<float> heard[2][2];
        std::vector<uint8_t> chunks[2][2];
        for (const bool separate : {false, true}) {
            Rack rack(W6_TEST_FAULTS, layout.synths[0], separate);
            rack.choose(1, layout.synths[1]);
            Member& a = rack.add(layout.where[0]);
            Member& b = rack.add(layout.where[1]);
            ASSERT_NE(a.effect, nullptr);
            ASSERT_NE(b.effect, nullptr);
            if (separate) {
                EXPECT_EQ(w6test::helperChildren().size(), layout.helpers);
            }
            for (Member* m : {&a, &b}) m->host.setParameter(w6fx::AFTER, 1.0f);   // segv_group's fault far off
            settle({&a, &b}, {0.25f, 0.75f});
            a.left.clear();
            b.left.clear();
            for (size_t k = 0; k < std::size(playedA); ++k) {
                a.play(playedA[k]);
                b.play(playedB[k]);
            }
            if (separate) {
                EXPECT_EQ(w6test::helperChildren().size(), layout.helpers);
            }
            heard[separate][0] = a.left;
            heard[separate][1] = b.left;
            chunks[separate][0] = a.host.getChunk();
            chunks[separate][1] = b.host.getChunk();
        }
        // What the fixture plays in this process: two notes each, in a group of two or alone.
        const float instances = layout.synths[0] == w6fx::GROUP && layout.synths[1] == w6fx::GROUP ? 2.0f : 1.0f;
        EXPECT_EQ(heard[0][0].back(), 0.25f * 3 * instances);
        EXPECT_EQ(heard[0][1].back(), 0.75f * 3 * instances);
        for (int m = 0; m < 2; ++m) {
            ASSERT_EQ(heard[1][m].size(), heard[0][m].size());
            EXPECT_EQ(memcmp(heard[1][m].data(), heard[0][m].data(), heard[0][m].size() * sizeof(float)), 0)
                << "member " << m << " heard " << heard[1][m].back() << ", in the host's process "
                << heard[0][m].back();
            EXPECT_EQ(chunks[1][m], chunks[0][m]) << "member " << m;
        }
    }
    EXPECT_TRUE(w6test::helperChildren().empty());
}

// The state of process pid ('T' stopped, 'Z' ended and not reaped), once it is no longer
// running (bounded); 0 when it is gone.
char settledState(pid_t pid) {
    char state = 'R';
    for (int k = 0; k < 400 && (state == 'R' || state == 'S' || state == 'D'); ++k) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) return 0;
        const size_t close = line.rfind(')');
        state = close != std::string::npos && close + 2 < line.size() ? line[close + 2] : 0;
        if (state == 'R' || state == 'S' || state == 'D') usleep(10000);
    }
    return state;
}

// Killed from outside (an out-of-memory killer, a user), or stopped, so that it hangs: both
// members come back without the user's act, in one new helper, the old one reaped, each with
// the state it had.
TEST(SeparateGroup, AHelperKilledOrHungIsReplacedByOneForAllTheMembers) {
    for (const int signal : {SIGKILL, SIGSTOP}) {
        SCOPED_TRACE(strsignal(signal));
        Rack rack(W6_TEST_FAULTS, w6fx::GROUP, true);
        Member& a = rack.add(0);
        Member& b = rack.add(1);
        ASSERT_NE(a.effect, nullptr);
        ASSERT_NE(b.effect, nullptr);
        settle({&a, &b}, {0.25f, 0.75f});
        EXPECT_EQ(a.play(), 0.5f);
        EXPECT_EQ(b.play(), 1.5f);
        const std::vector<uint8_t> states[] = {a.host.getChunk(), b.host.getChunk()};
        const std::vector<pid_t> started = w6test::helperChildren();
        ASSERT_EQ(started.size(), 1u);
        ASSERT_EQ(kill(started[0], signal), 0);
        if (signal == SIGSTOP) {
            // Nothing answers now, and the hang is told only a second later: silent at once.
            ASSERT_EQ(settledState(started[0]), 'T');
            EXPECT_EQ(a.play(), 0.0f);
            EXPECT_EQ(b.play(), 0.0f);
        }
        float heard[2] = {};
        const bool back = playUntil({}, [&] {
            heard[0] = a.play();
            heard[1] = b.play();
            const std::vector<pid_t> now = w6test::helperChildren();
            return heard[0] == 0.5f && heard[1] == 1.5f && now.size() == 1 && now[0] != started[0];
        });
        EXPECT_TRUE(back) << "heard " << heard[0] << " and " << heard[1] << " from " << w6test::helperChildren().size()
                          << " helpers";
        EXPECT_EQ(a.host.getChunk(), states[0]);
        EXPECT_EQ(b.host.getChunk(), states[1]);
    }
}

// The synth crashes in a run of the whole group: every member silent at once; restarted, it
// crashes again at once, so the group stays down, states as they were, until the user acts
// on one member, which brings both back.
TEST(SeparateGroup, ACrashSilencesEveryMemberAndTheUsersActBringsThemBackTogether) {
    Rack rack(W6_TEST_FAULTS, w6fx::SEGV_GROUP, true);
    Member& a = rack.add(0);
    Member& b = rack.add(1);
    ASSERT_NE(a.effect, nullptr);
    ASSERT_NE(b.effect, nullptr);
    for (Member* m : {&a, &b}) m->host.setParameter(w6fx::AFTER, 1.0f);   // a thousand calls
    settle({&a, &b}, {0.25f, 0.75f});
    for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(a.play(), 0.5f);
        EXPECT_EQ(b.play(), 1.5f);
    }
    EXPECT_EQ(w6test::helperChildren().size(), 1u);
    a.host.setParameter(w6fx::AFTER, 0.0f);   // due at the next call
    const std::vector<uint8_t> states[] = {a.host.getChunk(), b.host.getChunk()};
    a.play();
    EXPECT_EQ(b.play(), 0.0f) << "the neighbour's block after the crash";
    EXPECT_TRUE(playUntil({&a, &b}, [] { return w6test::helperChildren().empty(); }));
    for (int k = 0; k < 30; ++k) {
        EXPECT_EQ(a.play(), 0.0f) << k;
        EXPECT_EQ(b.play(), 0.0f) << k;
        usleep(10000);
    }
    EXPECT_TRUE(w6test::helperChildren().empty());
    EXPECT_EQ(a.host.getChunk(), states[0]);
    EXPECT_EQ(b.host.getChunk(), states[1]);
    EXPECT_NEAR(a.host.getParameter(w6fx::AFTER), 0.0f, 1e-6f);

    a.host.setParameter(w6fx::AFTER, 1.0f);
    // The user acts: a resume (the same program again is no act: hosts send it at will).
    a.host.suspend();
    a.host.resume();
    float heard[2] = {};
    const bool back = playUntil({}, [&] {
        heard[0] = a.play();
        heard[1] = b.play();
        return heard[0] == 0.5f && heard[1] == 1.5f;
    });
    EXPECT_TRUE(back) << "heard " << heard[0] << " and " << heard[1];
    EXPECT_EQ(w6test::helperChildren().size(), 1u);
}

// Three members, two in one copy: each closed member leaves its group, the others play on in
// the same helper (heard as a group of fewer), and the last leaves no helper. The same in the
// host's process, without helpers.
TEST(SeparateGroup, ClosingAMemberLeavesTheOthersPlayingAndTheLastNoHelper) {
    for (const bool separate : {false, true}) {
        SCOPED_TRACE(separate ? "separate" : "in the host's process");
        Rack rack(W6_TEST_FAULTS, w6fx::GROUP, separate);
        Member& a = rack.add(0);
        Member& b = rack.add(0);
        Member& c = rack.add(1);
        for (Member* m : {&a, &b, &c}) ASSERT_NE(m->effect, nullptr);
        settle({&a, &b, &c}, {0.25f, 0.125f, 0.75f});
        EXPECT_EQ(a.play(), 0.75f);
        EXPECT_EQ(b.play(), 0.375f);
        EXPECT_EQ(c.play(), 2.25f);
        const std::vector<pid_t> started = w6test::helperChildren();
        EXPECT_EQ(started.size(), separate ? 1u : 0u);
        struct Step {
            const Member* closed;
            std::vector<Member*> left;
            std::vector<float> levels;
        };
        const Step steps[] = {{&a, {&b, &c}, {0.25f, 1.5f}}, {&c, {&b}, {0.125f}}};
        for (const Step& step : steps) {
            rack.close(*step.closed);
            for (int k = 0; k < 4; ++k)
                for (size_t m = 0; m < step.left.size(); ++m) {
                    const float heard = step.left[m]->play();
                    EXPECT_NE(heard, 0.0f) << "member " << m << ", block " << k;
                    if (k == 3) {
                        EXPECT_EQ(heard, step.levels[m]) << "member " << m;
                    }
                }
            EXPECT_EQ(w6test::helperChildren(), started);
        }
        rack.close(b);
        EXPECT_TRUE(w6test::helperChildren().empty());
    }
}

// What a host compensates: a member at 512 frames a block, then one at 1024, which the first
// follows (told with audioMasterIOChanged).
struct Latencies {
    int32_t first = -1, second = -1, followed = -1;
    bool told = false;
};

Latencies latenciesOf(Rack& rack) {
    Latencies l;
    Member& a = rack.add(0, 512);
    if (a.effect == nullptr) return l;
    l.first = a.delay();
    Member& b = rack.add(1, 1024);
    if (b.effect == nullptr) return l;
    l.second = b.delay();
    playUntil({&a, &b}, [&] { return a.delay() == b.delay(); });
    l.followed = a.delay();
    l.told = !a.host.calls(audioMasterIOChanged).empty();
    return l;
}

void expectSame(const Latencies& separate, const Latencies& shared) {
    EXPECT_EQ(separate.first, shared.first);
    EXPECT_EQ(separate.second, shared.second);
    EXPECT_EQ(separate.followed, shared.followed);
    EXPECT_EQ(separate.told, shared.told);
}

TEST(SeparateGroup, ReportsTheGroupsLatencyAsInTheHostsProcess) {
    struct Row {
        uint32_t synth;
        Latencies shared;   // as the module in the host's process reports it
    };
    const Row rows[] = {{w6fx::GROUP, {512, 1024, 1024, true}}, {w6fx::HEALTHY, {0, 0, 0, false}}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.synth);
        Latencies here;
        {
            Rack shared(W6_TEST_FAULTS, row.synth, false);
            here = latenciesOf(shared);
        }
        expectSame(here, row.shared);
        Rack separate(W6_TEST_FAULTS, row.synth, true);
        expectSame(latenciesOf(separate), here);
    }
}

// fluidsynth-dssi stays out of this process (its threads are no matter of ours under the
// sanitizers): what it reports here is what Multisynth.FluidsynthReportsTheGroupsLatency holds.
TEST(SeparateGroup, FluidsynthReportsTheGroupsLatencyAsInTheHostsProcess) {
    W6_NEED_INSTALLED("/usr/lib/dssi/fluidsynth-dssi.so", W6_TEST_SOUNDFONT);
    Rack separate("/usr/lib/dssi/fluidsynth-dssi.so", 0, true, "configure load \"" W6_TEST_SOUNDFONT "\"\n");
    expectSame(latenciesOf(separate), {512, 1024, 1024, true});
}

}   // namespace
