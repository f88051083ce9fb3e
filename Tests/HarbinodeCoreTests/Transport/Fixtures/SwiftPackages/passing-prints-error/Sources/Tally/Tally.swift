public func tally(_ values: [Int]) -> Int {
    values.reduce(0, +)
}

// What the command line says of an argument it does not take; nothing for one it takes.
public func complaint(about argument: String) -> String? {
    argument.hasPrefix("--") ? "error: unknown option '\(argument)'" : nil
}
