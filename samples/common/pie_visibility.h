// Forced in front of every source of a position-independent sample: with all
// symbols hidden, even the address of a function from another file is formed
// PC-relative instead of through a GOT entry that would need relocation.
#pragma GCC visibility push(hidden)
