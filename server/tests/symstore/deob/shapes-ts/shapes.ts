function logged(target: unknown, context: ClassMethodDecoratorContext): void {
  void target;
  void context;
}

abstract class Shape<Size extends number = number> {
  protected static readonly limits: Limits = { low: 0, high: 100 };
  private cached?: Size;

  constructor(protected readonly size: Size) {}

  abstract measure(): number;
  abstract describe(): string;

  protected kind(): string {
    return this.constructor.name.toLowerCase();
  }
}

class Square extends Shape {
  public measure(): number {
    return checkRange(this.size, Shape.limits) ** 2;
  }

  describe(): string {
    return `square of area ${this.measure()}`;
  }
}

class Circle extends Shape {
  public measure(): number {
    const r: number = checkRange(this.size, Shape.limits);
    return Math.PI * r * r;
  }

  @logged
  describe(): string {
    return `${this.kind()} of area ${this.measure().toFixed(2)}`;
  }
}
