async function renderAll(shapes: ReadonlyArray<Shape>): Promise<string> {
  const lines: string[] = [];
  for (const shape of shapes) {
    await null;
    lines.push(shape.describe());
  }
  return lines.join("\n");
}
