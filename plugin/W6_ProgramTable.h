// The local synth's program tables: the one in use, which any thread reads, and one read
// while the synth plays, set aside until the audio thread takes it at the start of a block
// (select_program and MIDI program changes then use it). A table never changes once made.
// Nothing is freed under a thread that may read it: the audio thread only swaps pointers,
// and the tables it replaced are freed by a host thread at the next read of the list, once no
// thread is inside read() (a host's UI thread asks for names while another restores), or at
// unload.
// Each table is taken over from W6_Dssi right after its readPrograms (W6_Dssi keeps none).
#pragma once

#include <atomic>
#include <cstdint>

#include "hosting/W6_Dssi.h"

struct W6_ProgramTable {
    uint32_t count;
    uint32_t nameBytes;
    W6_ProgramInfo* entries;
    char* names;       // every name, terminated, in table order
    uint32_t* marks;   // pool offset of names 0, W6_PROGRAM_NAME_STRIDE, ...
    W6_ProgramTable* replacedNext;

    // [any] Entry k's name ("" past the table); the index of bank/number, -1 without it.
    const char* name(uint32_t k) const;
    int32_t find(uint32_t bank, uint32_t number) const;
};

class W6_ProgramTables {
public:
    W6_ProgramTables() = default;
    ~W6_ProgramTables() { clear(); }
    W6_ProgramTables(const W6_ProgramTables&) = delete;
    W6_ProgramTables& operator=(const W6_ProgramTables&) = delete;

    // [host] Under the library lock, no block running: the list dssi has just read (its
    // readPrograms) is the one in use. An allocation that fails leaves the one there was.
    void install(W6_Dssi& dssi);
    // [host] Under the library lock, a block may run: the list dssi has just read waits for
    // the audio thread's take (a list set aside earlier and not taken is freed). False when
    // no table could be made.
    bool setAside(W6_Dssi& dssi);
    // [audio] At the start of a block, or [host] while no block runs: the table set aside
    // becomes the one in use. True when there was one.
    bool take();
    // [any] use(table) with the table in use (null for none), which stays valid meanwhile:
    // its answer. Never waits.
    template <typename Use>
    auto read(Use use) const {
        readers.fetch_add(1, std::memory_order_seq_cst);
        const auto answer = use(inUse.load(std::memory_order_seq_cst));
        readers.fetch_sub(1, std::memory_order_release);
        return answer;
    }
    // [host] With no other thread left: every table freed.
    void clear();

private:
    static W6_ProgramTable* takeOver(W6_Dssi& dssi);
    static void release(W6_ProgramTable* table);
    void retire(W6_ProgramTable* table);
    void freeReplaced();

    std::atomic<W6_ProgramTable*> inUse{nullptr};
    std::atomic<W6_ProgramTable*> aside{nullptr};
    // Tables replaced and not freed yet, linked through replacedNext.
    std::atomic<W6_ProgramTable*> replaced{nullptr};
    // Threads inside read().
    mutable std::atomic<uint32_t> readers{0};
};
