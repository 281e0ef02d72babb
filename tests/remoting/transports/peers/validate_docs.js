// Fetches a remoting server's API documents and checks them with the validators of
// the OpenAPI 3.0 and Swagger 2.0 (swagger-parser) and Swagger 1.2 (swagger-tools)
// formats. Usage: node validate_docs.js <node_modules> <port> <output file>
// Writes {"openapi": {...}, "swagger2": {...}, "swagger12": {...}}: for each, "valid" and
// the validator's messages; exits 0 once everything was fetched.
'use strict';
const path = require('path');
const fs = require('fs');
const http = require('http');
const modules = process.argv[2];
const port = Number(process.argv[3]);
const output = process.argv[4];
const SwaggerParser = require(path.join(modules, '@apidevtools/swagger-parser'));
const swaggerTools = require(path.join(modules, 'swagger-tools'));

function get(target) {
  return new Promise((resolve, reject) => {
    const request = http.get({ host: '127.0.0.1', port, path: target, headers: { Accept: 'application/json' } },
      (response) => {
        let body = '';
        response.setEncoding('utf8');
        response.on('data', (piece) => { body += piece; });
        response.on('end', () => {
          if (response.statusCode !== 200) return reject(new Error(target + ' answered ' + response.statusCode));
          try { resolve(JSON.parse(body)); } catch (error) { reject(error); }
        });
      });
    request.setTimeout(10000, () => request.destroy(new Error('timed out')));
    request.on('error', reject);
  });
}

async function checkParser(target) {
  const document = await get(target);
  try {
    await SwaggerParser.validate(document);
    return { valid: true, paths: Object.keys(document.paths || {}).length };
  } catch (error) {
    return { valid: false, message: String(error.message) };
  }
}

function messages(list) {
  return (list || []).map((entry) => entry.code + ' ' + (entry.path || []).join('.') + ': ' + entry.message);
}

async function main() {
  const result = {};
  result.openapi = await checkParser('/swagger/v3/openapi.json');
  result.swagger2 = await checkParser('/swagger/v2/swagger.json');
  const listing = await get('/swagger/v1/api-docs');
  const declarations = [];
  for (const api of listing.apis) declarations.push(await get('/swagger/v1/api-docs' + api.path));
  result.swagger12 = await new Promise((resolve) => {
    swaggerTools.specs.v1_2.validate(listing, declarations, (error, report) => {
      if (error) return resolve({ valid: false, errors: [String(error.message)] });
      if (!report) return resolve({ valid: true, errors: [], warnings: [] });
      const errors = messages(report.errors);
      const warnings = messages(report.warnings);
      (report.apiDeclarations || []).forEach((one, index) => {
        if (!one) return;
        messages(one.errors).forEach((text) => errors.push(listing.apis[index].path + ' ' + text));
        messages(one.warnings).forEach((text) => warnings.push(listing.apis[index].path + ' ' + text));
      });
      resolve({ valid: errors.length === 0, errors, warnings });
    });
  });
  result.groups = listing.apis.length;
  fs.writeFileSync(output, JSON.stringify(result));
}

main().then(() => process.exit(0), (error) => {
  fs.writeFileSync(output, JSON.stringify({ error: String(error.stack || error) }));
  process.exit(1);
});
