return { value = "my" }
