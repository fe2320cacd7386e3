// Tests of the adapter classes in process.
