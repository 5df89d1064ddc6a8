export function priceOf(item) {
  if (item.price === undefined) {
    throw new Error("no price for " + item.name);
  }
  return item.price;
}
