# The Cap'n Proto side of the connect rows: one interface with one call, the
# counterpart of the component's handshake (a new client, its bootstrap
# capability, and one call on it).
@0xc3a4e1f2b5d60718;

interface BenchCounter {
  getCount @0 () -> (count :Int64);
}
