package demo;

class Ledger {
    private int[] entries = new int[2];

    void record(int amount) {
        check(amount);
        entries[amount] = amount;
    }

    private static void check(int amount) {
        if (amount > 2)
            throw new IllegalStateException("amount " + amount);
    }
}
