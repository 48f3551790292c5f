"""An object-oriented ray tracer: small value objects passed as arguments everywhere."""

import math

EPSILON = 1e-5


class Vector:
    def __init__(self, x, y, z):
        self.x = x
        self.y = y
        self.z = z

    def add(self, other):
        return Vector(self.x + other.x, self.y + other.y, self.z + other.z)

    def sub(self, other):
        return Vector(self.x - other.x, self.y - other.y, self.z - other.z)

    def scale(self, factor):
        return Vector(self.x * factor, self.y * factor, self.z * factor)

    def dot(self, other):
        return self.x * other.x + self.y * other.y + self.z * other.z

    def length(self):
        return math.sqrt(self.dot(self))

    def normalized(self):
        return self.scale(1.0 / self.length())


class Ray:
    def __init__(self, origin, direction):
        self.origin = origin
        self.direction = direction.normalized()

    def point_at(self, distance):
        return self.origin.add(self.direction.scale(distance))


class Colour:
    def __init__(self, r, g, b):
        self.r = r
        self.g = g
        self.b = b

    def mix(self, other, weight):
        return Colour(
            self.r * (1 - weight) + other.r * weight,
            self.g * (1 - weight) + other.g * weight,
            self.b * (1 - weight) + other.b * weight,
        )

    def scaled(self, factor):
        return Colour(self.r * factor, self.g * factor, self.b * factor)


class Sphere:
    def __init__(self, centre, radius, colour, reflectivity):
        self.centre = centre
        self.radius = radius
        self.colour = colour
        self.reflectivity = reflectivity

    def intersect(self, ray):
        offset = ray.origin.sub(self.centre)
        b = offset.dot(ray.direction)
        c = offset.dot(offset) - self.radius * self.radius
        discriminant = b * b - c
        if discriminant < 0:
            return None
        distance = -b - math.sqrt(discriminant)
        return distance if distance > EPSILON else None

    def normal_at(self, point):
        return point.sub(self.centre).normalized()


class Scene:
    def __init__(self, spheres, light):
        self.spheres = spheres
        self.light = light

    def nearest_hit(self, ray):
        best, best_distance = None, math.inf
        for sphere in self.spheres:
            distance = sphere.intersect(ray)
            if distance is not None and distance < best_distance:
                best, best_distance = sphere, distance
        return best, best_distance

    def trace(self, ray, depth):
        sphere, distance = self.nearest_hit(ray)
        if sphere is None:
            return Colour(0.1, 0.1, 0.2)
        point = ray.point_at(distance)
        normal = sphere.normal_at(point)
        colour = self.shade(sphere, point, normal)
        if depth > 0 and sphere.reflectivity > 0:
            reflected = ray.direction.sub(normal.scale(2 * ray.direction.dot(normal)))
            bounce = self.trace(Ray(point, reflected), depth - 1)
            colour = colour.mix(bounce, sphere.reflectivity)
        return colour

    def shade(self, sphere, point, normal):
        to_light = self.light.sub(point).normalized()
        brightness = max(0.0, normal.dot(to_light))
        return sphere.colour.scaled(0.2 + 0.8 * brightness)


def render(scene, width, height):
    eye = Vector(0, 0, -4)
    pixels = []
    for row in range(height):
        for column in range(width):
            target = Vector((column - width / 2) / width, (row - height / 2) / height, 0)
            pixels.append(scene.trace(Ray(eye, target.sub(eye)), 2))
    return pixels


def run_once():
    scene = Scene(
        [
            Sphere(Vector(0, -0.3, 1.5), 0.6, Colour(0.9, 0.2, 0.2), 0.3),
            Sphere(Vector(0.9, 0.1, 2.2), 0.5, Colour(0.2, 0.9, 0.2), 0.5),
            Sphere(Vector(-0.9, 0.2, 2.0), 0.45, Colour(0.2, 0.2, 0.9), 0.0),
            Sphere(Vector(0, -101, 3), 100, Colour(0.8, 0.8, 0.8), 0.1),
        ],
        Vector(-3, 4, -3),
    )
    pixels = render(scene, 64, 48)
    return sum(p.r + p.g + p.b for p in pixels)


def run():
    # Rendered twice so that an untraced run lasts well over 100 ms.
    return [run_once() for _ in range(2)]
