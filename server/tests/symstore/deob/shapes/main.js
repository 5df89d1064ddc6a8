import { Circle, Square } from "./shapes.js";
import { renderAll } from "./render.js";

async function main() {
  const text = await renderAll([new Square(2), new Circle(-1)]);
  console.log(text);
}

main();
