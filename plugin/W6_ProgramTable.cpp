/*
 * Moves program lists out of W6_Dssi into tables of their own and passes those between threads by
 * atomic pointer exchange. A new table goes straight into use or waits in aside for take(); either
 * way the table it displaces from use is pushed on the replaced list instead of being freed.
 * install(), setAside() and clear() start by emptying that list, which waits until no reader is
 * inside.
 */
#include "plugin/W6_ProgramTable.h"

#include <sched.h>

#include <cstdlib>
#include <cstring>

const char* W6_ProgramTable::name(uint32_t k) const {
    return W6_ProgramNameIn(names, nameBytes, marks, count, k);
}

int32_t W6_ProgramTable::find(uint32_t bank, uint32_t number) const {
    return W6_FindProgramIn(entries, count, bank, number);
}

W6_ProgramTable* W6_ProgramTables::takeOver(W6_Dssi& dssi) {
    auto* table = static_cast<W6_ProgramTable*>(malloc(sizeof(W6_ProgramTable)));
    if (table != nullptr)
        *table = {dssi.numDssiPrograms, dssi.programNameBytes, dssi.dssiPrograms,
                  dssi.programNames,    dssi.programNameMarks, nullptr};
    else {
        // Without a table the arrays have no owner, since the fields below are cleared on both
        // paths: a failed allocation also leaves dssi with an empty list.
        free(dssi.dssiPrograms);
        free(dssi.programNames);
        free(dssi.programNameMarks);
    }
    dssi.numDssiPrograms = 0;
    dssi.programNameBytes = 0;
    dssi.programCapacity = 0;
    dssi.dssiPrograms = nullptr;
    dssi.programNames = nullptr;
    dssi.programNameMarks = nullptr;
    return table;
}

void W6_ProgramTables::release(W6_ProgramTable* table) {
    if (table == nullptr) return;
    free(table->entries);
    free(table->names);
    free(table->marks);
    free(table);
}

void W6_ProgramTables::retire(W6_ProgramTable* table) {
    if (table == nullptr) return;
    W6_ProgramTable* head = replaced.load(std::memory_order_relaxed);
    do {
        // Set again on each try: a failed exchange loads the current head into head.
        table->replacedNext = head;
    } while (!replaced.compare_exchange_weak(head, table, std::memory_order_release, std::memory_order_relaxed));
}

void W6_ProgramTables::freeReplaced() {
    // The whole list is detached before the wait, so a table retired meanwhile starts a new list
    // and stays for the next call.
    W6_ProgramTable* table = replaced.exchange(nullptr, std::memory_order_seq_cst);
    if (table == nullptr) return;
    // A reader that came in before the table was replaced may still hold it; one that comes
    // in now finds a newer one. Each is inside for one name's copy.
    while (readers.load(std::memory_order_seq_cst) != 0) sched_yield();
    while (table != nullptr) {
        // Read before release() frees the table that holds the link.
        W6_ProgramTable* next = table->replacedNext;
        release(table);
        table = next;
    }
}

void W6_ProgramTables::install(W6_Dssi& dssi) {
    freeReplaced();
    W6_ProgramTable* table = takeOver(dssi);
    if (table == nullptr) return;
    // A list still waiting is older than this one; left there, a later take() would put it in use
    // over the new one.
    release(aside.exchange(nullptr, std::memory_order_acq_rel));
    retire(inUse.exchange(table, std::memory_order_acq_rel));
}

bool W6_ProgramTables::setAside(W6_Dssi& dssi) {
    freeReplaced();
    W6_ProgramTable* table = takeOver(dssi);
    if (table == nullptr) return false;
    // One the audio thread has not taken is still this thread's.
    release(aside.exchange(table, std::memory_order_acq_rel));
    return true;
}

bool W6_ProgramTables::take() {
    // A plain load spares blocks with nothing waiting the exchange; the pointer is not followed
    // until the exchange has acquired it.
    if (aside.load(std::memory_order_relaxed) == nullptr) return false;
    W6_ProgramTable* table = aside.exchange(nullptr, std::memory_order_acq_rel);
    if (table == nullptr) return false;
    retire(inUse.exchange(table, std::memory_order_acq_rel));
    return true;
}

void W6_ProgramTables::clear() {
    freeReplaced();
    release(aside.exchange(nullptr, std::memory_order_acq_rel));
    // Released without retire(), which holds only because no reader is left.
    release(inUse.exchange(nullptr, std::memory_order_acq_rel));
}
