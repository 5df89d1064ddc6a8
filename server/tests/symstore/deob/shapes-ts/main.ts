async function main(): Promise<void> {
  const text = await renderAll([new Square(2), new Circle(-1)]);
  console.log(text);
}

main();
