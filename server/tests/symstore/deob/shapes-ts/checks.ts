// The checks every measured size goes through.
interface Limits {
  readonly low: number;
  readonly high: number;
}

enum Unit {
  Millimetre = "mm",
  Metre = "m",
}

const checkValue = <T extends number>(value: T, what: string): T => {
  if (!(value >= 0)) {
    throw new RangeError(`${what} must not be negative: ${value} ${Unit.Metre}`);
  }
  return value;
};

function checkRange(value: number, { low, high }: Limits): number {
  function bounded(size: number): number {
    return Math.min(checkValue(size, "size"), high);
  }
  return Math.max(low, bounded(value));
}
