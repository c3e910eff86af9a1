#pragma once

// A smooth two-dimensional scalar field. Once built, a noise object is a pure
// function of its coordinates: compute draws nothing and changes nothing, so
// one object may be evaluated from several threads at once.
class Noise {
public:
    virtual ~Noise() = default;

    // The field's value at (x, y).
    virtual double compute(double x, double y) const = 0;
};
