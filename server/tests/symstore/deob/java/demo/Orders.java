package demo;

class Orders {
    private final Ledger ledger = new Ledger();

    void submit(int n) {
        int total = n + 3;
        ledger.record(total);
    }
}
