// Repair of text-mode transfers: an archive sent through a file transfer in
// text mode comes back with a CR put before every LF, or with every CR LF
// made a LF.  Repair undoes such a transfer over one entry, head, data and
// checksum alike, reading from its mark, and says whether the result is
// proved: in format 2 by the entry's own checksum and a mark or the end
// right after the bytes it took, in format 1 by what follows those bytes:
// a clean head, or an END_MARK that ends the archive.  It reads the
// archive through salvage and never prints.
//
// A try costs a bounded amount of reading whatever the entry claims: the
// first try makes one pass over the archive that records, every `stride`
// bytes, the sum of the bytes before that point, the LFs among them, the
// CR LF pairs among them, and whether the stride holds a mark.  Every undo
// only drops or adds a CR next to a LF, so where any repaired offset lies,
// and the sum of the repaired bytes before it, is a few table entries and
// the bytes after the checkpoint before it.
#ifndef TESSEL_REPAIR_H
#define TESSEL_REPAIR_H

#include <cstddef>
#include <cstdint>

#include "reader.h"

// The transfers that repair undoes.
enum repair_kind {
    REPAIR_LF_TO_CRLF,  // LF became CR LF: drop one CR before every LF
    REPAIR_CRLF_TO_LF,  // CR LF became LF: put a CR before every LF
};
constexpr int REPAIR_KINDS = 2;

// A repaired entry, and how it was proved.
struct repair_result {
    int kind;             // a repair_kind
    reader_entry e;       // its repaired head: offset, name and size (number left to the caller)
    uint64_t end;         // archive offset right after the bytes of its extent
    uint64_t undone;      // CRs dropped or put back inside its extent (at least 1)
    int compared;         // format 2: its repaired checksum was compared:
    uint32_t stored;      //   the stored one
    uint32_t computed;    //   and the sum of its repaired bytes (equal when proved)
    uint64_t data;        // where its data begin in the archive,
    int data_half;        //   after the CR made of the LF there (CR LF to LF only)
};

// What the transfer did, in the words of the messages: "LF became CR LF".
const char *repair_kind_text(int kind);

// Prepares repair over the archive that salvage reads for `r`, right after
// salvage_start; a table made for another archive is forgotten.
void repair_start(reader *r);

// Undoes a transfer of `kind` over the entry whose ENTRY_MARK is at
// `offset`, in format `version`.  Returns 1 with *out set when the repair
// is proved, 0 when it is not, -1 after a read error (the reader's fault).
int repair_try(uint64_t offset, int version, int kind, repair_result *out);

// Finds the first ENTRY_MARK at or after `from` and before `to` that begins
// an entry proved by a repair (of the kind LF_TO_CRLF first).  Returns 1
// with *out set, 0 when there is none, -1 after a read error.
int repair_find(uint64_t from, uint64_t to, int version, repair_result *out);

// Starts handing out the data of a proved repair.
void repair_open_data(const repair_result &res);

// The next piece of those data, repaired.  Returns 1 with *data and *count
// set (count > 0; valid until the next call), 0 when the data are done, -1
// after a read error (the reader's fault).
int repair_data(const unsigned char **data, size_t *count);

#endif
