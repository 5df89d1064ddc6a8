package demo;

public class Main {
    public static void main(String[] args) {
        new Orders().submit(args.length);
    }
}
