// The checks every measured size goes through.
export const checkValue = (value, what) => {
  if (!(value >= 0)) {
    throw new RangeError(`${what} must not be negative: ${value}`);
  }
  return value;
};

export function checkRange(value, low, high) {
  function bounded(size) {
    return Math.min(checkValue(size, "size"), high);
  }
  return Math.max(low, bounded(value));
}
