import { checkout } from "./cart.js";

function main() {
  return checkout([{ name: "pen", price: 3 }, { name: "ink" }]);
}

main();
