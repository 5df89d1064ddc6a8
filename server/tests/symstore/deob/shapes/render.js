export async function renderAll(shapes) {
  const lines = [];
  for (const shape of shapes) {
    await null;
    lines.push(shape.describe());
  }
  return lines.join("\n");
}
