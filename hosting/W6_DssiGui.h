// A DSSI plug-in's own GUI: finding its program, running it, and the OSC channel to it.
// The GUI is a separate process that talks to its host over OSC on UDP; this is that host.
// Thread tags: [host] the host's editor thread, [osc] the channel's own thread, [audio].
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// Control inputs a GUI can follow; the wrapper's parameters are never more.
constexpr uint32_t W6_GUI_MAX_CONTROLS = 256;
// MIDI events from the GUI waiting for the audio thread (a power of two).
constexpr uint32_t W6_GUI_MIDI_SLOTS = 256;
// Bytes of the GUI's program path kept.
constexpr size_t W6_GUI_PATH_SIZE = 4096;
// Bytes of one received datagram kept: a whole UDP payload (hexter's patch banks are large).
constexpr size_t W6_GUI_DATAGRAM_BYTES = 65536;
// A stored value no control holds (a NaN of our own): "not what the program set".
constexpr uint32_t W6_GUI_NOT_FROM_PROGRAM = 0x7FC057D6u;
// Changes the host made are looked for this often, so a GUI follows them at 50 Hz.
constexpr int W6_GUI_SCAN_MS = 20;
// What a GUI may ask to be configured: longer keys and values are refused (hexter's and
// WhySynth's patch banks are a few kB), and so are new keys past the count; requests not yet
// taken are one per key (a newer value replaces the older) and at most this many bytes.
constexpr size_t W6_GUI_CONFIGURE_KEY_BYTES = 256;
constexpr size_t W6_GUI_CONFIGURE_VALUE_BYTES = 32768;
constexpr uint32_t W6_GUI_CONFIGURE_KEYS = 64;
constexpr size_t W6_GUI_CONFIGURE_WAITING_BYTES = 1u << 20;
// Source ports found to be the GUI's, and ports found not to be (forgotten after a while, as
// the port may go to another socket).
constexpr uint32_t W6_GUI_PEER_PORTS = 8;
constexpr uint32_t W6_GUI_STRANGER_PORTS = 32;
constexpr int W6_GUI_STRANGER_MS = 250;
// Look-ups of an unknown sender's socket per scan: a flood from fresh ports costs no more.
constexpr uint32_t W6_GUI_LOOKUPS_PER_SCAN = 16;
// After /quit a GUI gets this long to go before it is signalled.
constexpr int W6_GUI_QUIT_WAIT_MS = 1000;
constexpr int W6_GUI_TERM_WAIT_MS = 500;

// [host] The GUI program of the plug-in labelled label in the library at libraryPath, as
// DSSI hosts find it: a regular executable file in <library folder>/<library name without
// .so>/ named <label>_<suffix> or <library name>_<suffix>. The label's own beats the
// library's; among suffixes gtk, then qt, then the rest by name. One directory read; links
// are not followed (we did not make them). False (out empty) when there is none.
bool W6_FindDssiGui(const char* libraryPath, const char* label, char* out, size_t outSize);

// [any] True when an X display is named in the environment.
bool W6_DisplayAvailable();

// [any] A GUI URL's host names this machine: a loopback address, localhost or the
// machine's own name (the name liblo puts in a server's URL). Anything else is refused.
bool W6_GuiHostIsLocal(const char* host);

// [any] The UDP socket that sends from address:port (IPv4 in network byte order, the port in
// the machine's) belongs to
// process pid: every socket bound there (an IPv6 one that takes IPv4 too counts) is this
// user's, as /proc/net/udp and udp6 say, and pid holds it, as /proc/pid/fd says. Any other
// user can read the channel's URL in the GUI's command line; this is what tells the GUI from
// them, and from this user's other programs.
bool W6_SocketOfProcess(uint32_t address, uint16_t port, pid_t pid);

// What the channel asks of the instance it serves. Every call comes on the [osc] thread,
// beside the host's own calls, so the instance answers from its atomics.
class W6_DssiGuiClient {
public:
    virtual ~W6_DssiGuiClient() = default;
    // Control inputs the GUI sees (at most W6_GUI_MAX_CONTROLS) and control k's port.
    virtual uint32_t guiControlCount() = 0;
    virtual uint32_t guiControlPort(uint32_t k) = 0;
    // The host's value of control k, as stored (compared bit for bit to find changes).
    virtual float guiControlStored(uint32_t k) = 0;
    // A stored value as the port's value.
    virtual float guiControlPortValue(uint32_t k, float stored) = 0;
    // The GUI moved port to value: the instance takes it as if the host had set it and
    // tells the host. Answers the control's number and what it stored, or -1.
    virtual int32_t guiSetControl(uint32_t port, float value, float* stored) = 0;
    // The current program's bank and number (false without one) and a count that moves at
    // every program selection.
    virtual bool guiCurrentProgram(uint32_t* bank, uint32_t* program) = 0;
    virtual uint32_t guiProgramSerial() = 0;
    // The stored value of control k as the last program selection left it.
    virtual float guiProgramValue(uint32_t k) = 0;
    virtual uint32_t guiSampleRate() = 0;
};

// One instance's GUI. Made at the first effEditOpen, kept until the instance closes.
class W6_DssiGui {
public:
    W6_DssiGui();
    // [host] Ends the GUI and the channel (as close()).
    ~W6_DssiGui();
    W6_DssiGui(const W6_DssiGui&) = delete;
    W6_DssiGui& operator=(const W6_DssiGui&) = delete;

    // [host] Shows the GUI, starting the channel (liblo is loaded then, once per process)
    // and the program when none runs. argv of the program: its path, this channel's URL,
    // libraryPath, label, name. False when nothing could be started.
    bool show(W6_DssiGuiClient* client, const char* program, const char* libraryPath, const char* label,
              const char* name);
    // [host] Control outputs the GUI is shown too (meters, levels): port k is ports[k], its
    // value values[k], written by the synth on the audio thread and read here with relaxed
    // atomic loads, as DSSI hosts read output ports beside the synth. Both arrays outlive
    // the channel. Taken only while the channel is not running (before the first show).
    void followOutputs(const uint32_t* ports, const float* values, uint32_t count);
    // [host] Each message queued for drainMidi also sets bit in word, so the audio thread
    // looks at the queue only when something came. Given before the first show.
    void signalMidi(std::atomic<uint32_t>* word, uint32_t bit);
    // [host] Hides the GUI (/hide); it keeps running.
    void hide();
    // [host] /quit, a bounded wait, then SIGTERM and SIGKILL to the GUI's process group (the
    // GUI starts in one of its own, and what it starts ends with it); the process is reaped
    // and the channel's thread joined. The object can show again afterwards.
    void close();
    // [host] The GUI process runs (one that ended by itself is reaped here).
    bool running();
    // [host] The GUI is running and has asked for its state.
    bool connected() const { return guiConnected.load(std::memory_order_relaxed); }
    // [host] The last start failed (bad program, no liblo, no socket, no random bytes).
    bool failed() const { return startFailed; }
    // [any] This channel's URL ("" before the first show).
    const char* url() const { return ownUrl; }
    pid_t pid();

    // [host] The program the GUI asked for last, then the configure pairs it asked for (one a
    // key, oldest first); false when none waits. Both queues are bounded (see above): a
    // request past the bounds is dropped.
    bool takeProgram(uint32_t* bank, uint32_t* program);
    bool takeConfigure(std::string* key, std::string* value);
    // [host] Configure pairs the instance holds, sent to the GUI at its /update; a changed
    // one is sent at once to a connected GUI.
    void noteConfigure(const char* key, const char* value);

    // [audio] Hands each MIDI event from the GUI (status, data1, data2) to take. Never
    // allocates or locks.
    template <typename F>
    void drainMidi(F take) {
        uint32_t read = midiRead.load(std::memory_order_relaxed);
        const uint32_t write = midiWrite.load(std::memory_order_acquire);
        // Every block with the editor open pays this test, and nothing more when no key is played.
        if (__builtin_expect(read == write, 1)) return;
        for (; read != write; ++read) {
            const uint8_t* m = midiSlots[read & (W6_GUI_MIDI_SLOTS - 1)];
            take(m[0], m[1], m[2]);
        }
        midiRead.store(read, std::memory_order_release);
    }

    // [osc] One datagram as received, from the GUI's own process (see fromGui); public for
    // tests that feed the channel directly.
    void handleDatagram(void* data, size_t size);

private:
    bool startChannel();
    void stopChannel();
    bool spawn(const char* program, const char* libraryPath, const char* label, const char* name);
    void run();
    static void* runChannel(void* gui);
    void scan();
    void answerUpdate(const char* guiUrl);
    void send(const char* method, const char* types, ...);
    void sendAllControls();
    void sendOutputs(bool all);
    void queueMidi(const uint8_t* bytes);
    bool fromGui(uint32_t address, uint16_t port);
    void takeGuiConfigure(const char* key, const char* value);
    bool reap(int options);
    void signalGui(int sig);
    void forgetGui();

    W6_DssiGuiClient* client;
    int socketFd;
    // A plain thread: a C++ one costs every host's scan the look-ups of its runtime.
    pthread_t thread;
    bool threadRunning;
    std::atomic<bool> stopping;
    std::atomic<bool> wantVisible;
    std::atomic<bool> raisePending;   // /show again: the user asked for the window
    std::atomic<bool> guiConnected;
    bool guiVisible;   // [osc] what the GUI was last told
    bool startFailed;
    char ownUrl[128];
    char basePath[64];
    // [osc] The GUI's address (a liblo address, to loopback only) and base path.
    void* guiAddress;
    std::string guiPath;
    // [osc] Each control's stored value as the GUI knows it, and the program it knows.
    float known[W6_GUI_MAX_CONTROLS];
    // [osc] The control outputs followed (see followOutputs), and their values as sent.
    const uint32_t* outputPorts;
    const float* outputValues;
    uint32_t outputCount;
    float knownOutputs[W6_GUI_MAX_CONTROLS];
    uint32_t knownSerial;
    uint32_t knownRate;
    uint32_t knownBank;
    uint32_t knownProgram;
    bool knowsProgram;
    std::vector<uint8_t> datagram;
    // [osc] Senders' ports known to be the GUI's or not (see fromGui), for the GUI peerPid.
    pid_t peerPid;
    uint16_t peerPorts[W6_GUI_PEER_PORTS];
    uint32_t peerCount;
    struct Stranger {
        uint16_t port;
        int64_t until;
    } strangers[W6_GUI_STRANGER_PORTS];
    uint32_t strangerNext;
    uint32_t lookupsLeft;

    // Guards the process id, the requests and the configure pairs.
    std::mutex lock;
    pid_t child;
    std::atomic<pid_t> guiPid;   // child, for the [osc] thread's check of each sender
    int hostEnd;                 // the write end of the GUI's watcher's pipe (see spawn)
    uint32_t spawnCount;         // moves at every start
    uint32_t addressSpawn;       // the start whose GUI gave guiAddress: an older one's is dropped
    bool programWaiting;
    uint32_t waitingBank;
    uint32_t waitingProgram;
    std::vector<std::pair<std::string, std::string>> configureRequests;
    size_t configureWaitingBytes;
    std::vector<std::pair<std::string, std::string>> configurePairs;
    uint32_t guiKeys;   // pairs of configurePairs that the GUI added
    std::vector<std::pair<std::string, std::string>> configureToSend;

    uint8_t midiSlots[W6_GUI_MIDI_SLOTS][4];
    std::atomic<uint32_t> midiRead;
    std::atomic<uint32_t> midiWrite;
    std::atomic<uint32_t>* midiSignal;
    uint32_t midiSignalBit;
};
