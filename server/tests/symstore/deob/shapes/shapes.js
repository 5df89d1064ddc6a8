import { checkRange } from "./checks.js";

export class Square {
  constructor(side) {
    this.side = side;
  }

  measure() {
    return checkRange(this.side, 0, 100) ** 2;
  }

  describe() {
    return `square of area ${this.measure()}`;
  }
}

export class Circle {
  constructor(radius) {
    this.radius = radius;
  }

  measure() {
    const r = checkRange(this.radius, 0, 100);
    return Math.PI * r * r;
  }

  describe() {
    return `circle of area ${this.measure().toFixed(2)}`;
  }
}
