import { priceOf } from "./pricing.js";

export function checkout(items) {
  let total = 0;
  for (const item of items) {
    total += priceOf(item);
  }
  return total;
}
